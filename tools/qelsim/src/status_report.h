// The report `qelsim status` prints of a booted machine: its cards and their ports with COM
// names and cables, the device tree with states and problem codes, the board-ID files decoded
// and the board-ID flag, and what the board-ID tools did at this boot.
#pragma once

#include <koru_simhost/package_machine.h>

#include <iosfwd>

namespace koru::qelsim {

void writeStatus(koru::simhost::PackageMachine &machine, std::ostream &out);
// The cards' COM ports, one line each (what `qelsim boot` prints).
void writePorts(koru::simhost::PackageMachine &machine, std::ostream &out);
// One line: the board-ID service's state and PortFixApp's runs since this boot.
void writeBoardIdTools(koru::simhost::PackageMachine &machine, std::ostream &out);

} // namespace koru::qelsim
