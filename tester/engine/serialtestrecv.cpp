#include "serialtestrecv.h"

#include "engineconstants.h"
#include "qelserial.h"
#include "testpattern.h"

#include "enginetrace.h"
#include <QElapsedTimer>
#include <QThread>

using engine::ErrorColor;
using engine::QuietReads;

SerialTestRecv::SerialTestRecv(QObject *parent) : QObject(parent) {}

void SerialTestRecv::startRecvThread(QelSerial *pSerial)
{
    dataFile.begin(pSerial->portName);
    buffer.resize(static_cast<int>(ReadSize));
    verifier.begin("SerialTestRecv");
    retryTime = 0;
    if (patternType == FilePattern)
        runFile(pSerial);
    else
        runPattern(pSerial);
    dataFile.finish(saveMsg);
    emit recvDone();
}

void SerialTestRecv::readError(QelSerial *port)
{
    emit port->sendLogInfo(ErrorColor, tr("%1 receive error\n").arg(port->portName));
}

bool SerialTestRecv::takeBlock(QelSerial *port, const TestPattern &pattern, qint64 n)
{
    dataFile.append(buffer.constData(), n, saveMsg);
    retryTime = 0;
    const bool error = verifier.check(port, pattern, recvTotalCount, buffer.constData(), n);
    recvTotalCount += n;
    emit recvTotal(recvTotalCount);
    return !(error && stopOnError);
}

void SerialTestRecv::runPattern(QelSerial *port)
{
    QelSerial::Settings settings;
    port->getSettings(&settings);
    TestPattern pattern;
    if (pattern.build(*this, settings.flowControl, TestPattern::User::SendOrReceive)
        != TestPattern::Result::Ready)
        return;

    const qint64 target = engine::countedTarget(*this, pattern.length());
    const unsigned long pause = engine::windDownPauseMs(pattern.length(), settings.baudRate);
    QElapsedTimer sinceStart;
    sinceStart.start();

    for (;;) {
        qint64 want = ReadSize;
        if (counted()) {
            if (recvTotalCount >= target)
                return;
            want = qMin(want, target - recvTotalCount); // never read past the count
        }
        const qint64 n = port->read(buffer.data(), want);
        if (n < 0) {
            readError(port);
            return;
        }
        if (n == 0) {
            if (!recvTestFlag) {
                ++retryTime;
                QThread::msleep(pause);
                if (retryTime >= QuietReads)
                    return;
            }
            // An Rx-only receiver winds down once the line is quiet; but not before its
            // sender can have begun (senders wait 100 ms before their first byte), or a short
            // pause on a fast line would end it before the first byte arrives.
            if (settings.runMode == engine::RxOnly
                && (recvTotalCount > 0 || sinceStart.elapsed() >= engine::RxOnlyFirstWaitMs)) {
                recvTestFlag = false;
                QThread::msleep(pause);
            }
            continue;
        }
        if (!takeBlock(port, pattern, n))
            return;
    }
}

void SerialTestRecv::runFile(QelSerial *port)
{
    qCDebug(engineTrace) << patternText << "fileName" << patternText;
    if (patternText.isEmpty())
        return;
    TestPattern file;
    if (file.loadFile(patternText) != TestPattern::Result::Ready)
        return;
    const qint64 fileLen = file.length();
    qCDebug(engineTrace) << "fileLen" << fileLen;
    if (fileLen == 0)
        return;
    QThread::msleep(engine::StartDelayMs);

    QelSerial::Settings settings;
    port->getSettings(&settings);
    const unsigned long pause = engine::windDownPauseMs(engine::FileChunk, settings.baudRate);
    const qint64 target = engine::countedTotal(cyclicTimes, fileLen);

    // Both ends are checked before a read, so no byte is read that the run then ignores.
    while (retryTime < QuietReads) {
        qint64 want = ReadSize;
        if (counted()) {
            if (recvTotalCount >= target)
                return;
            want = qMin(want, target - recvTotalCount);
        }
        const qint64 n = port->read(buffer.data(), want);
        qCDebug(engineTrace) << port->portName << "recv thread recvLen" << n;
        if (n < 0) {
            readError(port);
            return;
        }
        if (n == 0) {
            ++retryTime;
            QThread::msleep(pause);
            continue;
        }
        if (!takeBlock(port, file, n))
            return;
    }
}
