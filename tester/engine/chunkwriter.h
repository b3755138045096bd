// Writes one file chunk to the port: write after write until all of it is out. A write that
// takes nothing, or fails, abandons the rest of the chunk (file mode goes on with the next).
#pragma once

#include <QtGlobal>

class QelSerial;

namespace engine {

// Returns the bytes the port accepted.
qint64 writeChunk(QelSerial *port, const char *data, qint64 len);

} // namespace engine
