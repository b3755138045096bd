// The terminal's controller: the port, the two worker threads, their connections, the poll,
// and what ends them.
#include "enhanceserialctl.h"

#include "enhanceserialrecv.h"
#include "enhanceserialsend.h"

#include <QCoreApplication>
#include <QDebug>
#include <QThread>
#include <QTimer>

EnhanceSerialCtl::EnhanceSerialCtl(QObject *parent)
    : QObject(parent),
      recvTimer(new QTimer(this)),
      serial(new QelSerial(this)),
      sendWorkerThread(new QThread(this)),
      recvWorkerThread(new QThread(this)),
      sendWorker(new EnhanceSerialSend),
      recvWorker(new EnhanceSerialRecv),
      breakTimer(new QTimer(this)),
      heldWriteTimer(new QTimer(this))
{
    heldWriteTimer->setInterval(QelSerial::HeldWriteAbortMs);
    connect(heldWriteTimer, &QTimer::timeout, this, &EnhanceSerialCtl::abortHeldWrite);
    breakTimer->setSingleShot(true);
    connect(breakTimer, &QTimer::timeout, this, [this] {
        if (portOpened)
            serial->setBreak(false);
    });
    sendWorkerThread->setObjectName(QStringLiteral("terminal send"));
    recvWorkerThread->setObjectName(QStringLiteral("terminal receive"));
    sendWorker->moveToThread(sendWorkerThread);
    recvWorker->moveToThread(recvWorkerThread);
}

EnhanceSerialCtl::~EnhanceSerialCtl()
{
    sendWorker->setStopFlag(true);
    recvTimer->stop();
    disconnectAll();
    stopWorkers();
    if (serial->isOpen()) {
        serial->purge();
        serial->close();
    }
    delete sendWorker;
    delete recvWorker;
}

bool EnhanceSerialCtl::isPolling() const
{
    return recvTimer->isActive();
}

bool EnhanceSerialCtl::workersRunning() const
{
    return sendWorkerThread->isRunning() || recvWorkerThread->isRunning();
}

void EnhanceSerialCtl::startWorkers()
{
    sendWorkerThread->start(QThread::InheritPriority);
    recvWorkerThread->start(QThread::InheritPriority);
}

// Ends both worker threads and waits for them, so that the port is never closed while a
// worker is still inside a read or write. A worker that does not end within one poll period
// is inside a transfer held up by flow control or a slow line (a write may take up to the
// port's 100 s limit): purging the port aborts it, so the window never waits that long.
// Requests still queued for the workers belong to the session that is ending and are
// dropped; what the workers reported before they ended (accepted counts, received bytes) is
// delivered now, so nothing is lost.
void EnhanceSerialCtl::stopWorkers()
{
    // A file transfer runs inside one call of the send worker: the thread ends only once the
    // transfer stops.
    sendWorker->setStopFlag(true);
    sendWorkerThread->quit();
    recvWorkerThread->quit();
    for (QThread *worker : {sendWorkerThread, recvWorkerThread}) {
        while (!worker->wait(PollIntervalMs)) {
            if (serial->isOpen())
                serial->purge();
        }
    }
    QCoreApplication::removePostedEvents(sendWorker, QEvent::MetaCall);
    QCoreApplication::removePostedEvents(recvWorker, QEvent::MetaCall);
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    // The jobs still queued were dropped and the one running has ended.
    fileJobs = 0;
    heldWriteTimer->stop();
}

void EnhanceSerialCtl::initSerialConn(QelSerial::Settings *devSettings, qint32 *state)
{
    if (portOpened) {
        *state = Opened;
        return;
    }
    if (!serial->openByName(devSettings->name)) {
        qDebug() << serial->lastError();
        *state = OpenFailed;
        return;
    }
    qDebug() << "open sucessful";
    if (!serial->setConfig(*devSettings)) {
        qDebug() << "error" << serial->lastError();
        // The window offers no way to close a port it failed to open, so do not keep it
        // held: other programs (and the next attempt) could not open it.
        serial->close();
        *state = ConfigRejected;
        return;
    }
    qDebug() << "setting";
    serial->purge();
    *state = Opened;
    portOpened = true;
    failureReported = false;
    sendWorker->setStopFlag(false);
    startWorkers();
    recvTimer->start(PollIntervalMs);
    initconnect();
    // Terminal programs hold DTR and RTS up while a port is open; where the port has modem
    // lines the window shows them and the status lines follow the peer.
    koru::serial::ModemStatus status;
    modemLines = serial->readModemStatus(&status) == QelSerial::NoError;
    if (modemLines) {
        serial->setDtr(true);
        if (devSettings->flowControl != 1) // RTS/CTS: the driver drives RTS
            serial->setRts(true);
        lastModemStatus = status;
        emit modemStatusChanged(status.cts, status.dsr, status.dcd, status.ri);
    }
    emit modemLinesAvailable(modemLines);
}

qint32 EnhanceSerialCtl::setDtr(bool on)
{
    return portOpened ? serial->setDtr(on) : QelSerial::DeviceNotOpened;
}

qint32 EnhanceSerialCtl::setRts(bool on)
{
    return portOpened ? serial->setRts(on) : QelSerial::DeviceNotOpened;
}

qint32 EnhanceSerialCtl::sendBreak(int ms)
{
    if (!portOpened)
        return QelSerial::DeviceNotOpened;
    const qint32 code = serial->setBreak(true);
    if (code == QelSerial::NoError)
        breakTimer->start(ms);
    return code;
}

void EnhanceSerialCtl::pollModemLines()
{
    if (!modemLines)
        return;
    koru::serial::ModemStatus status;
    if (serial->readModemStatus(&status) != QelSerial::NoError)
        return;
    if (status.cts != lastModemStatus.cts || status.dsr != lastModemStatus.dsr || status.dcd != lastModemStatus.dcd ||
        status.ri != lastModemStatus.ri) {
        lastModemStatus = status;
        emit modemStatusChanged(status.cts, status.dsr, status.dcd, status.ri);
    }
}

void EnhanceSerialCtl::noteFailure(qint32 code)
{
    // Once is enough: the poll stops, and the window closes the port.
    if (failureReported || !portOpened)
        return;
    failureReported = true;
    recvTimer->stop();
    emit portFailed(code);
}

void EnhanceSerialCtl::cancelSendFile()
{
    sendWorker->setStopFlag(true);
    // A chunk the line holds up would keep the transfer going until the write's limit. One
    // check is not enough: the worker may have passed its stop check just before the flag was
    // set and begin a held write after any single check. So the check repeats until the job
    // has ended; the worker then ends it with its end mark.
    if (fileJobs > 0 && !heldWriteTimer->isActive())
        heldWriteTimer->start();
}

void EnhanceSerialCtl::abortHeldWrite()
{
    // An abort ends the write with what it handed over (which still goes out and is counted);
    // unlike a purge it discards nothing queued.
    if (portOpened && serial->writeInProgress())
        serial->abortWrite();
}

void EnhanceSerialCtl::noteFileSendEnded()
{
    if (fileJobs > 0)
        --fileJobs;
    if (fileJobs == 0)
        heldWriteTimer->stop();
}

void EnhanceSerialCtl::serialClose(qint32 *state)
{
    recvTimer->stop();
    breakTimer->stop();
    sendWorker->setStopFlag(true);
    disconnectAll();
    stopWorkers();
    if (serial->isOpen()) {
        serial->purge();
        serial->close();
    }
    *state = 0;
    portOpened = false;
    modemLines = false;
}

void EnhanceSerialCtl::closeEnhanceToolCtl()
{
    recvTimer->stop();
    disconnectAll();
    stopWorkers();
}

void EnhanceSerialCtl::StopSendFile()
{
    sendWorker->setStopFlag(true);
    recvTimer->stop();
    disconnectAll();
    stopWorkers();
    emit refreshSendLen(SendDoneMark);
}

void EnhanceSerialCtl::sendData(QString sendbuf, qint32 sendTimes, qint32 intervalTimer)
{
    emit addToSendData(serial, sendTimes, sendbuf, intervalTimer);
}

void EnhanceSerialCtl::addToSendFile(QByteArray fileData)
{
    if (fileData.isEmpty())
        return;
    sendWorker->setStopFlag(false);
    if (portOpened) // the worker is connected only while the port is open
        ++fileJobs;
    emit addToSendFile(serial, fileData);
}

void EnhanceSerialCtl::addSendLen(qint32 bufLen)
{
    emit refreshSendLen(bufLen);
}

void EnhanceSerialCtl::recvData()
{
    if (!portOpened)
        return;
    emit getRecvData(serial);
    pollModemLines();
}

void EnhanceSerialCtl::recvDataToEnhancedTool(QByteArray data)
{
    emit newRecvData(data.data(), data.size());
}

void EnhanceSerialCtl::initconnect()
{
    disconnectAll();
    workerConnections = {
        connect(recvTimer, &QTimer::timeout, this, &EnhanceSerialCtl::recvData),
        connect(this, &EnhanceSerialCtl::getRecvData, recvWorker,
                &EnhanceSerialRecv::recvToEnhancedTool, Qt::QueuedConnection),
        connect(recvWorker, &EnhanceSerialRecv::sendRecvData, this,
                &EnhanceSerialCtl::recvDataToEnhancedTool, Qt::QueuedConnection),
        connect(sendWorker, &EnhanceSerialSend::SendQueueBufLen, this,
                &EnhanceSerialCtl::addSendLen, Qt::QueuedConnection),
        connect(this, &EnhanceSerialCtl::addToSendData, sendWorker,
                &EnhanceSerialSend::addToSendData, Qt::QueuedConnection),
        connect(this, qOverload<QelSerial *, QByteArray>(&EnhanceSerialCtl::addToSendFile),
                sendWorker, &EnhanceSerialSend::addToSendFile, Qt::QueuedConnection),
        connect(recvWorker, &EnhanceSerialRecv::readFailed, this, &EnhanceSerialCtl::noteFailure, Qt::QueuedConnection),
        connect(sendWorker, &EnhanceSerialSend::writeFailed, this, &EnhanceSerialCtl::noteFailure, Qt::QueuedConnection),
        connect(sendWorker, &EnhanceSerialSend::fileSendEnded, this, &EnhanceSerialCtl::noteFileSendEnded,
                Qt::QueuedConnection),
    };
}

void EnhanceSerialCtl::disconnectAll()
{
    for (QMetaObject::Connection &c : workerConnections) {
        if (c)
            disconnect(c);
        c = QMetaObject::Connection();
    }
}
