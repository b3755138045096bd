#include "serialtesthalf.h"

#include "chunkwriter.h"
#include "engineconstants.h"
#include "enginetrace.h"
#include "qelserial.h"
#include "testpattern.h"

#include <QThread>

using engine::ErrorColor;
using engine::FileChunk;
using engine::QuietReads;

SerialTestHalf::SerialTestHalf(QObject *parent) : QObject(parent) {}

void SerialTestHalf::startHalfTestThread(QelSerial *pSerial)
{
    QelSerial::Settings settings;
    pSerial->getSettings(&settings);
    active = settings.runMode == engine::HalfTxActive;
    baudRate = settings.baudRate;
    dataFile.begin(pSerial->portName);
    buffer.resize(static_cast<int>(ReadSize));
    verifier.begin("SerialTestHalf");
    retryTime = 0;

    if (patternType == FilePattern) {
        runFile(pSerial);
    } else {
        TestPattern pattern;
        if (pattern.build(*this, settings.flowControl, TestPattern::User::HalfDuplex)
            == TestPattern::Result::Ready)
            runPattern(pSerial, pattern);
    }
    dataFile.finish(saveMsg);
    emit halfTestDone();
}

bool SerialTestHalf::maySend() const
{
    return (active || recvTotalCount != 0) && halfTestFlag;
}

bool SerialTestHalf::takeBlock(QelSerial *port, const TestPattern &pattern, qint64 n)
{
    retryTime = 0;
    dataFile.append(buffer.constData(), n, saveMsg);
    const bool error = verifier.check(port, pattern, recvTotalCount, buffer.constData(), n);
    recvTotalCount += n;
    if (error && stopOnError) {
        emit halfTotal(sendTotalCount, recvTotalCount);
        return false;
    }
    return true;
}

void SerialTestHalf::runPattern(QelSerial *port, const TestPattern &pattern)
{
    const qint64 length = pattern.length();
    const bool countsBytes = patternType == SpecPattern && counted();
    const qint64 target = engine::countedTarget(*this, length);

    for (;;) {
        // This turn's amounts: one pattern length, or what is left of a counted byte total.
        qint64 sendAmount = length;
        qint64 recvAmount = length;
        if (countsBytes) {
            sendAmount = qMin(length, target - sendTotalCount);
            recvAmount = qMin(length, target - recvTotalCount);
        }

        if (counted() && sendTotalCount >= target)
            halfTestFlag = false; // a count of 0 sends nothing
        if (maySend() && sendAmount > 0) {
            qint64 s = sendAmount;
            while (s > 0) {
                const qint64 offset = sendTotalCount % length;
                const qint64 written = port->write(pattern.data() + offset, qMin(s, length - offset));
                if (written <= 0)
                    break;
                sendTotalCount += written;
                s -= written;
            }
        }
        if (counted() && sendTotalCount >= target)
            halfTestFlag = false;

        // Nothing more to hear (also when a partner sent more than counted, which would
        // otherwise turn without ever reading or ending).
        if (recvAmount <= 0)
            break;

        const unsigned long pause =
            engine::windDownPauseMs(patternType == SpecPattern ? qMax<qint64>(sendAmount, 0) : length,
                                    baudRate);
        qint64 r = recvAmount;
        while (r > 0) {
            const qint64 before = recvTotalCount;
            const qint64 n = port->read(buffer.data(), r); // one turn, never into the next
            emit halfTotal(sendTotalCount, before);
            qCDebug(engineTrace) << port->portName << "recvTotal" << before << "recvLen" << n;
            if (n < 0) {
                emit port->sendLogInfo(ErrorColor, tr("%1 receive error\n").arg(port->portName));
                return;
            }
            if (n == 0) {
                if (!halfTestFlag) {
                    ++retryTime;
                    QThread::msleep(pause);
                }
            } else {
                if (!takeBlock(port, pattern, n))
                    return;
                r -= n;
            }
            qCDebug(engineTrace) << "halfTestFlag" << halfTestFlag.load() << "retryTime" << retryTime;
            if (retryTime >= QuietReads) {
                emit halfTotal(sendTotalCount, recvTotalCount);
                return;
            }
        }
    }
    emit halfTotal(sendTotalCount, recvTotalCount);
}

void SerialTestHalf::runFile(QelSerial *port)
{
    qCDebug(engineTrace) << "fileName" << patternText;
    TestPattern file;
    if (!patternText.isEmpty() && file.loadFile(patternText) != TestPattern::Result::Ready)
        return;
    const qint64 fileLen = file.length();
    if (patternText.isEmpty() || fileLen == 0) {
        emit halfTotal(sendTotalCount, recvTotalCount);
        return;
    }
    const qint64 target = engine::countedTotal(cyclicTimes, fileLen);
    qint64 chunkPos = 0;
    qint64 pauseLength = FileChunk;

    while (retryTime < QuietReads) {
        qCDebug(engineTrace) << "send file times" << sendTotalCount / fileLen;
        if (counted() && sendTotalCount >= target)
            halfTestFlag = false;

        if (maySend()) {
            QThread::msleep(engine::windDownPauseMs(pauseLength, baudRate));
            const qint64 chunk = qMin(FileChunk, fileLen - chunkPos);
            sendTotalCount += engine::writeChunk(port, file.data() + chunkPos, chunk);
            if (chunkPos + chunk < fileLen) {
                chunkPos += FileChunk;
                pauseLength = FileChunk;
            } else {
                chunkPos = 0;
                pauseLength = chunk;
            }
            emit halfTotal(sendTotalCount, recvTotalCount);
        }

        const qint64 n = port->read(buffer.data(), ReadSize);
        qCDebug(engineTrace) << "read done" << n;
        if (n < 0) {
            emit port->sendLogInfo(ErrorColor, tr("%1 receive error\n").arg(port->portName));
            return;
        }
        if (n == 0) {
            if (!halfTestFlag) {
                ++retryTime;
                QThread::msleep(engine::windDownPauseMs(pauseLength, baudRate));
            }
            continue;
        }
        if (!takeBlock(port, file, n))
            return;
        emit halfTotal(sendTotalCount, recvTotalCount);
    }
    emit halfTotal(sendTotalCount, recvTotalCount);
}
