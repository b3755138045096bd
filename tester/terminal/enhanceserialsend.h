// EnhanceSerialSend: the terminal's send worker. Lives in its own thread and writes typed text
// and whole files to the port; reports each accepted count and, at the end of a job, the end
// mark.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>

class QelSerial;

// Passed in place of a byte count: the send job has ended. No real count takes this value
// (file chunks are at most 511 bytes, a typed burst is one key stroke or one paste).
constexpr qint32 SendDoneMark = 0xFFFF;

class EnhanceSerialSend : public QObject
{
    Q_OBJECT

public:
    // Bytes per file chunk, and the pacing numerator: 4505600 / baud rate ms between chunks
    // keeps the transfer near the line rate without piling data up in the driver.
    static constexpr qint32 FileChunkSize = 511;
    static constexpr qint32 ChunkPauseNumerator = 4505600;

    // Waits `ms` milliseconds between two file chunks, returning early once `stop` is set.
    using PauseFunction = std::function<void(qint32 ms, const std::atomic_bool &stop)>;

    explicit EnhanceSerialSend(QObject *parent = nullptr);

    // Set by the GUI thread to end a file transfer before its next chunk.
    void setStopFlag(bool stop) { stopFlag = stop; }
    bool stopRequested() const { return stopFlag; }

    // Replaces the pause between file chunks (the default sleeps in short slices so that a
    // stop is seen at once).
    void setPauseFunction(PauseFunction pause);

    static qint32 chunkPauseMs(qint32 baudRate);

public slots:
    void addToSendData(QelSerial *qelSerial, qint32 sendTimes, QString sendbuf, qint32 intervalTimer);
    void addToSendFile(QelSerial *qelSerial, QByteArray fileData);

signals:
    // Count accepted by one write, or SendDoneMark at the end of a job.
    void SendQueueBufLen(qint32 bufLen);
    // A file job has ended (sent just before its end mark).
    void fileSendEnded();
    // A write failed: its port error code.
    void writeFailed(qint32 code);

private:
    void writeChunk(QelSerial *port, const char *data, qint32 len);

    std::atomic_bool stopFlag{false};
    PauseFunction pauseFn;
};
