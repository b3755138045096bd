// Runs SerialTest controllers over pseudo-terminal ports the way the console does: open,
// parameters, configuration, purge; every receive worker started before the first send
// worker; stop by clearing the run flags; done once every worker thread has ended.
#pragma once

#include "serialtest.h"
#include "qelserial.h"

#include <QString>
#include <QVector>

#include <functional>
#include <initializer_list>
#include <string>

namespace enginetest {

enum Role : qint32 { TxOnly = 0, RxOnly = 1, FullTxRx = 2, HalfTxActive = 3, HalfTxPassive = 4 };

struct LogLine {
    qint32 color;
    QString text;
};

class Port
{
public:
    Port(const std::string &ptyName, qint32 role, qint32 baudRate = 115200, qint32 flowControl = 0);
    ~Port(); // stops, purges and closes like the console

    // Sets the test parameters on every worker of the port's role.
    void parameters(qint32 patternType, const QString &text, qint32 cyclicTimesMode,
                    qint32 cyclicTimes);
    void stopOnError(bool on);
    void saveMsg(bool on);

    // Opens, configures and purges the port; false when the port does not open.
    bool prepare();

    SerialTest test;
    QelSerial::Settings settings;
    QVector<LogLine> log;

    int dataErrorReports() const; // red "receive data error" lines
    int redLines() const;
    QString firstDataErrorReport() const;
};

// Starts the ports' workers: receivers, then senders, then half-duplex workers.
void start(std::initializer_list<Port *> ports);
// Clears every run flag, as the console's Stop does.
void stop(std::initializer_list<Port *> ports);
// Runs the event loop until no worker thread of the ports runs; false on timeout.
bool waitDone(std::initializer_list<Port *> ports, int timeoutMs = 20000);
// Runs the event loop until `condition` holds; false on timeout.
bool waitFor(const std::function<bool()> &condition, int timeoutMs = 20000);

// The data error report the workers must give, built here independently: a read of n bytes
// whose byte i is the first that differs, with the expected and the received bytes from i.
QString expectedReport(const QString &portName, qint64 n, qint64 i, const QByteArray &expected,
                       const QByteArray &received);
// Parses "recvLen = n, error index = i" out of a report; false when it is not there.
bool parseReport(const QString &report, qint64 *n, qint64 *i);

// Pattern bytes as the workers build them, written out plainly for the tests.
QByteArray incrementPattern(int count, bool softwareFlow);

} // namespace enginetest
