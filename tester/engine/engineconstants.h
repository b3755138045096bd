// Numbers every worker of the test engine shares.
#pragma once

#include <QtGlobal>

namespace engine {

constexpr qint32 ErrorColor = 0xFF0000; // red log line
constexpr qint64 FileChunk = 512;       // file mode sends in chunks of this size
constexpr int QuietReads = 3;           // empty reads in a row that end a winding-down run
constexpr unsigned long StartDelayMs = 100; // pattern senders and file receivers wait first
// An Rx-only receiver that has heard nothing begins to wind down only after this long.
constexpr qint64 RxOnlyFirstWaitMs = 2 * StartDelayMs;

// The port's role, QelSerial::Settings::runMode.
enum RunMode : qint32 { TxOnly = 0, RxOnly = 1, FullTxRx = 2, HalfTxActive = 3, HalfTxPassive = 4 };

} // namespace engine
