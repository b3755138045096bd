// EnhanceSerialCtl: the terminal's controller. Lives in the GUI thread, owns the port and the
// two workers with their threads, and turns the window's requests into work for them. The
// worker connections exist only while the port is open.
#pragma once

#include "qelserial.h"

#include <QByteArray>
#include <QMetaObject>
#include <QObject>
#include <QString>

#include <array>

class EnhanceSerialRecv;
class EnhanceSerialSend;
class QThread;
class QTimer;

class EnhanceSerialCtl : public QObject
{
    Q_OBJECT

public:
    static constexpr int PollIntervalMs = 90;

    // Results of initSerialConn.
    enum OpenState : qint32 { Opened = 0, OpenFailed = 1, ConfigRejected = 2 };

    explicit EnhanceSerialCtl(QObject *parent = nullptr);
    ~EnhanceSerialCtl() override;

    QelSerial *port() const { return serial; }
    EnhanceSerialSend *sendWorkerObject() const { return sendWorker; }
    bool isPortOpened() const { return portOpened; }
    bool isPolling() const;
    bool workersRunning() const;

public slots:
    void initSerialConn(QelSerial::Settings *devSettings, qint32 *state);
    void serialClose(qint32 *state);
    void closeEnhanceToolCtl();
    void StopSendFile();
    void sendData(QString sendbuf, qint32 sendTimes, qint32 intervalTimer);
    void addToSendFile(QByteArray fileData);
    void addSendLen(qint32 bufLen);
    void recvData();
    void recvDataToEnhancedTool(QByteArray data);
    void initconnect();
    void disconnectAll();
    // Ends a file transfer in progress at its next chunk, or soon when a write of it is held
    // up (flow control, a slow line): such a write is aborted every HeldWriteAbortMs until
    // the transfer has ended. The port stays open and keeps receiving.
    void cancelSendFile();
    // Modem control of the open port; results are port error codes (8: no modem lines).
    qint32 setDtr(bool on);
    qint32 setRts(bool on);
    qint32 sendBreak(int ms);

signals:
    // A count accepted by the port, or SendDoneMark.
    void refreshSendLen(qint32 bufLen);
    void getRecvData(QelSerial *serial);
    // Received bytes for the window; the buffer is valid for the duration of the call.
    void newRecvData(char *data, qint32 len);
    void addToSendData(QelSerial *serial, qint32 sendTimes, QString sendbuf, qint32 intervalTimer);
    void addToSendFile(QelSerial *serial, QByteArray fileData);
    // The port failed while open (a read or a write): its port error code. The poll stops.
    void portFailed(qint32 code);
    // The modem status lines changed (read at every poll while the port is open).
    void modemStatusChanged(bool cts, bool dsr, bool dcd, bool ri);
    // Whether the open port carries modem lines (a pseudo-terminal does not).
    void modemLinesAvailable(bool available);

private:
    void startWorkers();
    void stopWorkers();
    void noteFailure(qint32 code);
    void pollModemLines();
    void abortHeldWrite();
    void noteFileSendEnded();

    QTimer *recvTimer;
    QelSerial *serial;
    QThread *sendWorkerThread;
    QThread *recvWorkerThread;
    EnhanceSerialSend *sendWorker;
    EnhanceSerialRecv *recvWorker;
    bool portOpened = false;
    bool failureReported = false;
    bool modemLines = false;
    koru::serial::ModemStatus lastModemStatus;
    QTimer *breakTimer;
    QTimer *heldWriteTimer; // runs from a Cancel until the transfer has ended
    int fileJobs = 0;       // file jobs handed to the send worker that have not ended
    std::array<QMetaObject::Connection, 9> workerConnections;
};
