// Numbers every worker of the test engine shares.
#pragma once

#include "qelserial.h"

#include <QtGlobal>

namespace engine {

constexpr qint32 ErrorColor = 0xFF0000; // red log line
constexpr qint64 FileChunk = 512;       // file mode sends in chunks of this size
constexpr int QuietReads = 3;           // empty reads in a row that end a winding-down run
constexpr unsigned long StartDelayMs = 100; // pattern senders and file receivers wait first
// An Rx-only receiver that has heard nothing begins to wind down only after this long.
constexpr qint64 RxOnlyFirstWaitMs = 2 * StartDelayMs;

// A worker that winds down sleeps at least this long after each quiet read, so that a sending
// side that is late for a moment (a USB adapter's latency timer, a busy machine) does not end
// the run early on a fast line, where 1.5 pattern times are a millisecond or two.
constexpr unsigned long MinWindDownPauseMs = 100;
// Once a stop is requested every pause lasts at most this long, and a receiving worker ends
// at the latest StopWindDownMs after it saw the stop (even if the line still brings bytes),
// so that a stop ends every worker within about a second at any rate.
constexpr unsigned long StoppedPauseMs = 100;
constexpr qint64 StopWindDownMs = 800;
// A write still in progress this long after a stop (held up by flow control or a slow line)
// is aborted, and again at this interval until the worker has ended; what it handed to the
// port still goes out.
constexpr int HeldWriteAbortMs = QelSerial::HeldWriteAbortMs;
// A sender hands the port at most this much line time in one write, so that it sees a stop
// between two writes at any rate (at 50 bit/s a 4096-byte block would take 13 minutes).
constexpr qint64 WriteBlockLineMs = 100;

// How a worker's run ended, for its verdict.
enum class RunEnd {
    Done,            // counted out, stopped, or the line went quiet
    NoPattern,       // the pattern could not be built (reported)
    TransferFailed,  // a read or write failed (reported)
    DataErrorStop,   // stopOnError ended the run at a data error (reported)
};

// The port's role, QelSerial::Settings::runMode.
enum RunMode : qint32 { TxOnly = 0, RxOnly = 1, FullTxRx = 2, HalfTxActive = 3, HalfTxPassive = 4 };

} // namespace engine
