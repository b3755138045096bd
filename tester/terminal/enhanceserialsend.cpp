// The terminal's send worker: typed text and paced file chunks.
#include "enhanceserialsend.h"

#include "qelserial.h"

#include <QDebug>
#include <QThread>

#include <algorithm>

namespace {
// Sleeps in slices of at most 10 ms so that a stop request ends the pause promptly even at
// slow rates (at 50 bit/s one pause is 90 s).
void slicedPause(qint32 ms, const std::atomic_bool &stop)
{
    qint32 left = ms;
    while (left > 0 && !stop) {
        const qint32 slice = std::min<qint32>(left, 10);
        QThread::msleep(static_cast<unsigned long>(slice));
        left -= slice;
    }
}
} // namespace

EnhanceSerialSend::EnhanceSerialSend(QObject *parent) : QObject(parent), pauseFn(slicedPause) {}

void EnhanceSerialSend::setPauseFunction(PauseFunction pause)
{
    pauseFn = pause ? std::move(pause) : PauseFunction(slicedPause);
}

qint32 EnhanceSerialSend::chunkPauseMs(qint32 baudRate)
{
    return baudRate > 0 ? ChunkPauseNumerator / baudRate : 0;
}

void EnhanceSerialSend::writeChunk(QelSerial *port, const char *data, qint32 len)
{
    const qint64 result = port->write(data, len);
    if (result > 0) {
        emit SendQueueBufLen(static_cast<qint32>(result));
    } else {
        qDebug() << "Errno:" << result;
        if (result < 0)
            emit writeFailed(port->lastError());
    }
}

void EnhanceSerialSend::addToSendData(QelSerial *qelSerial, qint32 sendTimes, QString sendbuf,
                                      qint32 intervalTimer)
{
    const QByteArray bytes = sendbuf.toLatin1();
    for (qint32 i = 0; i < sendTimes; ++i) {
        if (!bytes.isEmpty())
            writeChunk(qelSerial, bytes.constData(), bytes.size());
        if (intervalTimer > 0)
            QThread::msleep(static_cast<unsigned long>(intervalTimer));
    }
    emit SendQueueBufLen(SendDoneMark);
}

void EnhanceSerialSend::addToSendFile(QelSerial *qelSerial, QByteArray fileData)
{
    const qint32 size = fileData.size();
    qDebug() << "file size" << size;

    QelSerial::Settings settings;
    qelSerial->getSettings(&settings);
    const qint32 pauseMs = chunkPauseMs(settings.baudRate);

    // Whole chunks, each followed by the pause; the remainder (at most one chunk) goes last
    // without a pause after it. A stop request ends the job before the next chunk.
    qint32 offset = 0;
    while (size - offset > FileChunkSize && !stopFlag) {
        writeChunk(qelSerial, fileData.constData() + offset, FileChunkSize);
        offset += FileChunkSize;
        pauseFn(pauseMs, stopFlag);
    }
    if (offset < size && !stopFlag)
        writeChunk(qelSerial, fileData.constData() + offset, size - offset);

    emit fileSendEnded();
    emit SendQueueBufLen(SendDoneMark);
}
