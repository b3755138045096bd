// How a line setting is written into a Linux tty's settings (termios2, which carries any
// speed through BOTHER). Kept apart from the device calls so the composition can be checked
// on its own: a pseudo-terminal, for one, always reports 8 data bits without parity.
#pragma once

#include "serialbackend.h"

#include <asm/termbits.h> // not mixable with <termios.h>

namespace koru::serial {

// Changes `t` to raw binary mode with the speed, framing, parity, stop bits and flow
// control of `line`; every other setting of `t` (control characters, modem control) is
// kept. `line` must satisfy isValidLine().
void applyLine(termios2 &t, const LineSettings &line);

// Bits on the line per character (start, data, parity, stop), for time estimates.
unsigned bitsPerCharacter(const LineSettings &line);

} // namespace koru::serial
