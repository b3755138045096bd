// QelSerial: the tester's only access to a serial port. Blocking reads and writes with a
// 20 ms read timeout and a 100 s write timeout, line settings, purge, a numeric last-error
// code with a fixed text table, and the electrical-mode query.
//
// The platform work is done by a SerialBackend (serialbackend.h): the Windows communications
// API, or termios for the machine's own ttys on Linux.
#pragma once

#include "serialbackend.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <memory>

class QelSerial : public QObject
{
    Q_OBJECT

public:
    // One port's settings; copied by value, passed by pointer in signals.
    struct Settings {
        QString name;           // port name as the user sees it (COM3, ttyS0, pts/4)
        qint32 baudRate = 9600; // bit/s, any positive value
        qint32 dataBits = 8;    // 5 to 8
        qint32 parity = 0;      // 0 none, 2 even, 3 odd, 4 space, 5 mark (1 counts as none)
        qint32 stopBits = 1;    // 1 one, 2 two, 3 one and a half
        qint32 flowControl = 0; // 0 none, 1 RTS/CTS, 2 XON/XOFF
        qint32 runMode = 2;     // test role (SettingsWnd::RunMode); not used here
    };

    // Port error codes; texts in errorString().
    enum ErrorCode : qint32 {
        NoError = 0,
        DeviceNotFound = 1,
        PermissionDenied = 2,
        OpenFail = 3,
        ParityError = 4,
        WriteFail = 5,
        ReadFail = 6,
        ResourceBusy = 7,
        UnsupportedOperation = 8,
        UnknownError = 9,
        TimedOut = 10,
        DeviceNotOpened = 11,
        DataValidationFailure = 12,
        DeviceDisconnected = 13, // the device went away or hung up while it was in use
    };

    explicit QelSerial(QObject *parent = nullptr);
    ~QelSerial() override; // owners call close() first; a device left open is released here

    bool open();                        // opens portName; sets lastError 0 or 3
    bool openByName(const QString &name); // opens name; leaves lastError alone
    void close();
    bool isOpen() const;

    bool setConfig(QelSerial::Settings s);
    void getSettings(QelSerial::Settings *out) const;
    // Discards both queues of the device. A read or write in progress on another thread
    // ends early with what it has moved (the owner's way to stop a transfer held up by flow
    // control or a slow line).
    bool purge();

    qint64 write(const char *data, qint64 len); // bytes written, or -1
    qint64 read(char *data, qint64 maxLen);     // bytes read (0 on timeout), or -1

    // Ends a write in progress on another thread early, with what it has handed to the
    // device (which still goes out); unlike purge() nothing queued is discarded. How a stop
    // frees a writer held up by flow control or a slow line.
    bool abortWrite();
    // A write still in progress this long after its sender was told to stop is held up by
    // flow control or a slow line: the owner aborts it then, and again at this interval until
    // the sender has ended (a sender may begin a held write just after a check).
    static constexpr int HeldWriteAbortMs = 200;
    // A write is in progress (on any thread).
    bool writeInProgress() const { return writesInFlight.load() > 0; }

    // Modem control and status. The result is a port error code (0 on success, 8 when the
    // port carries no modem lines, as a pseudo-terminal does) and is not stored as the last
    // error. May be called while a read or write is in progress on another thread.
    qint32 setDtr(bool on);
    qint32 setRts(bool on);
    qint32 setBreak(bool on);
    qint32 readModemStatus(koru::serial::ModemStatus *status);

    qint32 lastError() const;
    void setLastError(const qint32 &code);
    QString errorString();
    // The error text with what caused it where the code alone does not say (an open failure:
    // "Open fail: Device not found"); otherwise the same as errorString().
    QString errorDescription();
    // What caused the last error, as a port code (0 when nothing more is known): set by a
    // failed open, read, write, purge or configuration; cleared by setLastError().
    qint32 lastErrorCause() const { return lastCause; }
    // What made the last openByName fail, as a port code (0 after a success).
    qint32 openErrorCause() const { return openCause; }
    // The text of a code from the table, without touching the port's own error.
    static QString textOf(qint32 code);

    // -1 when the device cannot be opened; else the request's success flag, with *modeText
    // set from the reply ("RS-232", "RS-422M", "RS-485/RS-422S" or "Unknown").
    qint32 queryRunMode(QString name, QString *modeText);

    // POSIX error number (errno value) to port error code.
    static qint32 mapSystemError(int errnoValue);
    // The code a failed read (respectively write) stores for an error number: a device that
    // went away is "Device disconnected", a busy one "Device or resource busy".
    static qint32 readErrorCode(int errnoValue);
    static qint32 writeErrorCode(int errnoValue);

    // Time limits applied by setConfig: reads return within 20 ms, writes within 100 s.
    static constexpr quint32 ReadTimeoutMs = 20;
    static constexpr quint32 WriteTimeoutMs = 100000;

    // Device name used by open(); set by the owner before open().
    QString portName;

signals:
    // A line for the console's log; emitted by the test workers on the port's object.
    void sendLogInfo(qint32 color, QString info);

private:
    Settings settings;
    std::unique_ptr<koru::serial::SerialBackend> backend;
    // Written by the reading and the writing thread alike; the last writer wins.
    std::atomic<qint32> lastErrorCode{0};
    std::atomic<qint32> lastCause{0};
    qint32 openCause = 0; // the cause of the last failed openByName, for open()
    std::atomic<int> writesInFlight{0};
    QString errorText;

    void fail(qint32 code, int errnoValue);
};

Q_DECLARE_METATYPE(QelSerial::Settings)
Q_DECLARE_METATYPE(QelSerial::Settings *)
