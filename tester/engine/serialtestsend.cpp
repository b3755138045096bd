#include "serialtestsend.h"

#include "chunkwriter.h"
#include "engineconstants.h"
#include "qelserial.h"
#include "testpattern.h"

#include "enginetrace.h"
#include <QThread>

using engine::ErrorColor;
using engine::FileChunk;

SerialTestSend::SerialTestSend(QObject *parent) : QObject(parent) {}

void SerialTestSend::startSendThread(QelSerial *pSerial)
{
    if (patternType == FilePattern)
        runFile(pSerial);
    else
        runPattern(pSerial);
    emit sendDone();
}

void SerialTestSend::runPattern(QelSerial *port)
{
    QelSerial::Settings settings;
    port->getSettings(&settings);
    TestPattern pattern;
    if (pattern.build(*this, settings.flowControl, TestPattern::User::SendOrReceive)
        != TestPattern::Result::Ready)
        return;

    QThread::msleep(engine::StartDelayMs);
    if (!sendTestFlag)
        return;

    const qint64 length = pattern.length();
    if (length <= 0)
        return;
    const bool countsBytes = patternType == SpecPattern;
    const qint64 target = engine::countedTarget(*this, length);

    // Counted runs check before every cycle, so a count of 0 sends nothing.
    while (!(counted() && sendTotalCount >= target)) {
        qint64 remaining = length;
        if (countsBytes && counted())
            remaining = qMin(remaining, target - sendTotalCount);
        while (remaining > 0) {
            const qint64 offset = sendTotalCount % length;
            const qint64 written =
                port->write(pattern.data() + offset, qMin(remaining, length - offset));
            if (written < 0) {
                emit port->sendLogInfo(ErrorColor, tr("%1 send error\n").arg(port->portName));
                return;
            }
            if (written == 0)
                break; // the next cycle goes on where the stream stopped
            sendTotalCount += written;
            remaining -= written;
            emit sendTotal(sendTotalCount);
        }
        if (!sendTestFlag)
            break;
    }
}

void SerialTestSend::runFile(QelSerial *port)
{
    qCDebug(engineTrace) << patternText << "fileName" << patternText;
    if (patternText.isEmpty()) {
        emit sendTotal(sendTotalCount);
        return;
    }
    TestPattern file;
    if (file.loadFile(patternText) != TestPattern::Result::Ready)
        return;
    const qint64 fileLen = file.length();
    qCDebug(engineTrace) << "fileLen" << fileLen;
    const qint64 target = engine::countedTotal(cyclicTimes, fileLen);

    while (sendTestFlag && fileLen > 0 && !(counted() && sendTotalCount >= target)) {
        for (qint64 offset = 0; offset < fileLen; offset += FileChunk) {
            const qint64 chunk = qMin(FileChunk, fileLen - offset);
            sendTotalCount += engine::writeChunk(port, file.data() + offset, chunk);
            if (offset + FileChunk < fileLen)
                emit sendTotal(sendTotalCount);
        }
        qCDebug(engineTrace) << "send file times" << sendTotalCount / fileLen;
    }
    emit sendTotal(sendTotalCount);
}
