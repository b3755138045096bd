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
      recvWorker(new EnhanceSerialRecv)
{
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
    sendWorker->setStopFlag(false);
    startWorkers();
    recvTimer->start(PollIntervalMs);
    initconnect();
}

void EnhanceSerialCtl::serialClose(qint32 *state)
{
    recvTimer->stop();
    sendWorker->setStopFlag(true);
    disconnectAll();
    stopWorkers();
    if (serial->isOpen()) {
        serial->purge();
        serial->close();
    }
    *state = 0;
    portOpened = false;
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
    emit addToSendFile(serial, fileData);
}

void EnhanceSerialCtl::addSendLen(qint32 bufLen)
{
    emit refreshSendLen(bufLen);
}

void EnhanceSerialCtl::recvData()
{
    if (portOpened)
        emit getRecvData(serial);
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
