// The terminal's controller and workers over a real pseudo-terminal: the far end is read and
// written by the test.
#include "enhanceserialctl.h"
#include "enhanceserialsend.h"
#include "pty_pair.h"
#include "qelserial.h"
#include "scripted_port.h"
#include "terminal_test_support.h"

#include <QMutex>
#include <QSemaphore>
#include <QSignalSpy>
#include <QStringList>
#include <QTest>

#include <memory>

using koru::test::PtyPair;

namespace {

QelSerial::Settings ptySettings(const PtyPair &pty, qint32 baud = 9600)
{
    QelSerial::Settings s;
    s.name = QString::fromStdString(pty.name());
    s.baudRate = baud;
    return s;
}

std::string bytePattern(int size)
{
    std::string data(static_cast<size_t>(size), '\0');
    for (int i = 0; i < size; ++i)
        data[static_cast<size_t>(i)] = static_cast<char>((i * 7 + 3) & 0xFF);
    return data;
}

// Records, in order and from the send worker's own thread, each write's accepted count, each
// pause and the end mark.
struct SendTrace {
    QMutex lock;
    QStringList events;
    void add(const QString &e)
    {
        QMutexLocker l(&lock);
        events << e;
    }
    QStringList snapshot()
    {
        QMutexLocker l(&lock);
        return events;
    }
};

void traceSendWorker(EnhanceSerialSend *worker, SendTrace *trace)
{
    QObject::connect(
        worker, &EnhanceSerialSend::SendQueueBufLen, worker,
        [trace](qint32 n) { trace->add(n == SendDoneMark ? QStringLiteral("done") : QStringLiteral("write %1").arg(n)); },
        Qt::DirectConnection);
    worker->setPauseFunction([trace](qint32 ms, const std::atomic_bool &) { trace->add(QStringLiteral("pause %1").arg(ms)); });
}

} // namespace

class TerminalWorkersTest : public QObject
{
    Q_OBJECT

private slots:
    void fileGoesInPacedChunks_data();
    void fileGoesInPacedChunks();
    void stopDuringPauseEndsBeforeNextChunk();
    void emptyFileIsIgnored();
    void typedTextIsWrittenAsLatin1();
    void receivedBlockIsDeliveredOnceAsCopy();
    void openingHeldPortFailsAndLeavesTimerStopped();
    void rejectedSettingsReleaseThePort();
    void closeEndsWorkersAndConnections();
    void portCanBeOpenedAgainAfterClose();
    void endingWorkersAbortsAHeldWrite_data();
    void endingWorkersAbortsAHeldWrite();
};

void TerminalWorkersTest::fileGoesInPacedChunks_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("baud");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("1022 bytes at 9600") << 1022 << 9600
                                        << QStringList{"write 511", "pause 469", "write 511", "done"};
    QTest::newRow("1000 bytes at 9600") << 1000 << 9600
                                        << QStringList{"write 511", "pause 469", "write 489", "done"};
    QTest::newRow("one chunk, no pause") << 511 << 9600 << QStringList{"write 511", "done"};
    QTest::newRow("1 byte") << 1 << 115200 << QStringList{"write 1", "done"};
    QTest::newRow("1534 bytes at 115200")
        << 1534 << 115200
        << QStringList{"write 511", "pause 39", "write 511", "pause 39", "write 511", "pause 39", "write 1", "done"};
}

void TerminalWorkersTest::fileGoesInPacedChunks()
{
    QFETCH(int, size);
    QFETCH(int, baud);
    QFETCH(QStringList, expected);

    PtyPair pty;
    EnhanceSerialCtl ctl;
    SendTrace trace;
    traceSendWorker(ctl.sendWorkerObject(), &trace);
    QSignalSpy lens(&ctl, &EnhanceSerialCtl::refreshSendLen);

    QelSerial::Settings s = ptySettings(pty, baud);
    qint32 state = -1;
    ctl.initSerialConn(&s, &state);
    QCOMPARE(state, 0);

    const std::string data = bytePattern(size);
    ctl.addToSendFile(QByteArray(data.data(), size));
    const std::string got = koru::test::readMasterWhileProcessing(pty.masterFd(), data.size(), 10000);
    QCOMPARE(got.size(), data.size());
    QVERIFY(got == data);
    QTRY_VERIFY(trace.snapshot().contains("done"));
    QCOMPARE(trace.snapshot(), expected);
    // The window hears every accepted count and then the end mark.
    QTRY_VERIFY(!lens.isEmpty() && lens.last().at(0).toInt() == SendDoneMark);
    qint32 total = 0;
    for (const QList<QVariant> &args : lens)
        if (args.at(0).toInt() != SendDoneMark)
            total += args.at(0).toInt();
    QCOMPARE(total, size);

    ctl.serialClose(&state);
}

void TerminalWorkersTest::stopDuringPauseEndsBeforeNextChunk()
{
    PtyPair pty;
    EnhanceSerialCtl ctl;
    QSemaphore pausing;
    // A real pause until the stop arrives, as at a slow rate.
    ctl.sendWorkerObject()->setPauseFunction([&pausing](qint32, const std::atomic_bool &stop) {
        pausing.release();
        while (!stop)
            QThread::msleep(1);
    });
    QSignalSpy lens(&ctl, &EnhanceSerialCtl::refreshSendLen);

    QelSerial::Settings s = ptySettings(pty, 300);
    qint32 state = -1;
    ctl.initSerialConn(&s, &state);
    QCOMPARE(state, 0);

    const std::string data = bytePattern(2000);
    ctl.addToSendFile(QByteArray(data.data(), int(data.size())));
    QVERIFY(pausing.tryAcquire(1, 10000));
    ctl.StopSendFile();

    QVERIFY(!ctl.workersRunning());
    QVERIFY(!ctl.isPolling());
    QVERIFY(!lens.isEmpty());
    QCOMPARE(lens.last().at(0).toInt(), SendDoneMark);
    // Only the first chunk went out; the workers have ended, so nothing else can follow.
    const std::string got = pty.readMaster(511, 10000);
    QCOMPARE(got.size(), size_t(511));
    QVERIFY(got == data.substr(0, 511));
    QCOMPARE(pty.readMaster(1, 300), std::string());
    ctl.serialClose(&state);
}

void TerminalWorkersTest::emptyFileIsIgnored()
{
    PtyPair pty;
    EnhanceSerialCtl ctl;
    SendTrace trace;
    traceSendWorker(ctl.sendWorkerObject(), &trace);
    QelSerial::Settings s = ptySettings(pty);
    qint32 state = -1;
    ctl.initSerialConn(&s, &state);
    ctl.addToSendFile(QByteArray());
    // A typed burst afterwards is the first job the worker sees.
    ctl.sendData(QStringLiteral("z"), 1, 0);
    QCOMPARE(koru::test::readMasterWhileProcessing(pty.masterFd(), 1, 5000), std::string("z"));
    QTRY_COMPARE(trace.snapshot(), (QStringList{"write 1", "done"}));
    ctl.serialClose(&state);
}

void TerminalWorkersTest::typedTextIsWrittenAsLatin1()
{
    PtyPair pty;
    EnhanceSerialCtl ctl;
    QSignalSpy lens(&ctl, &EnhanceSerialCtl::refreshSendLen);
    QelSerial::Settings s = ptySettings(pty);
    qint32 state = -1;
    ctl.initSerialConn(&s, &state);

    ctl.sendData(QStringLiteral("ab\u00e9\u00ff"), 1, 0);
    QCOMPARE(koru::test::readMasterWhileProcessing(pty.masterFd(), 4, 5000), std::string("ab\xe9\xff"));
    QTRY_COMPARE(lens.size(), 2);
    QCOMPARE(lens.at(0).at(0).toInt(), 4);
    QCOMPARE(lens.at(1).at(0).toInt(), SendDoneMark);
    ctl.serialClose(&state);
}

void TerminalWorkersTest::receivedBlockIsDeliveredOnceAsCopy()
{
    PtyPair pty;
    EnhanceSerialCtl ctl;
    QList<QByteArray> blocks;
    connect(&ctl, &EnhanceSerialCtl::newRecvData, this,
            [&blocks](char *data, qint32 len) { blocks << QByteArray(data, len); });
    QelSerial::Settings s = ptySettings(pty);
    qint32 state = -1;
    ctl.initSerialConn(&s, &state);
    QVERIFY(ctl.isPolling());

    const auto joined = [&blocks] {
        QByteArray all;
        for (const QByteArray &b : blocks)
            all += b;
        return all;
    };
    const std::string sent("AB\0CD\x80\xff", 7);
    pty.writeMaster(sent);
    QTRY_COMPARE(joined().size(), 7);
    // Several idle polls later nothing more has been delivered: an empty read hands nothing
    // on, and the reused buffer is never delivered twice.
    QTest::qWait(5 * EnhanceSerialCtl::PollIntervalMs);
    QCOMPARE(joined(), QByteArray(sent.data(), int(sent.size())));
    ctl.serialClose(&state);
}

void TerminalWorkersTest::openingHeldPortFailsAndLeavesTimerStopped()
{
    PtyPair pty;
    QelSerial other; // another program holding the port
    QVERIFY(other.openByName(QString::fromStdString(pty.name())));

    EnhanceSerialCtl ctl;
    QelSerial::Settings s = ptySettings(pty);
    qint32 state = -1;
    ctl.initSerialConn(&s, &state);
    QCOMPARE(state, 1);
    QVERIFY(!ctl.isPortOpened());
    QVERIFY(!ctl.isPolling());
    QVERIFY(!ctl.workersRunning());
    other.close();
}

void TerminalWorkersTest::rejectedSettingsReleaseThePort()
{
    PtyPair pty;
    EnhanceSerialCtl ctl;
    QelSerial::Settings s = ptySettings(pty, 0); // no line runs at 0 bit/s
    qint32 state = -1;
    ctl.initSerialConn(&s, &state);
    QCOMPARE(state, 2);
    QVERIFY(!ctl.isPolling());
    // The port is not left held: another opener gets it.
    QelSerial other;
    QVERIFY(other.openByName(QString::fromStdString(pty.name())));
    other.close();
}

void TerminalWorkersTest::closeEndsWorkersAndConnections()
{
    PtyPair pty;
    EnhanceSerialCtl ctl;
    QSignalSpy lens(&ctl, &EnhanceSerialCtl::refreshSendLen);
    QelSerial::Settings s = ptySettings(pty);
    qint32 state = -1;
    ctl.initSerialConn(&s, &state);
    QVERIFY(ctl.workersRunning());
    QVERIFY(ctl.isPolling());

    ctl.serialClose(&state);
    QCOMPARE(state, 0);
    QVERIFY(!ctl.isPortOpened());
    QVERIFY(!ctl.workersRunning());
    QVERIFY(!ctl.port()->isOpen());

    QelSerial other;
    QVERIFY(other.openByName(QString::fromStdString(pty.name())));
    other.close();

    // Without the worker connections a send request goes nowhere: it is not kept for the
    // worker either, so it does not come out in the next session.
    ctl.sendData(QStringLiteral("x"), 1, 0);
    QCoreApplication::processEvents();
    QVERIFY(lens.isEmpty());
    ctl.initSerialConn(&s, &state);
    QCOMPARE(state, 0);
    ctl.sendData(QStringLiteral("y"), 1, 0);
    QCOMPARE(koru::test::readMasterWhileProcessing(pty.masterFd(), 1, 5000), std::string("y"));
    QCOMPARE(koru::test::readMasterWhileProcessing(pty.masterFd(), 1, 200), std::string());
    ctl.serialClose(&state);
}

void TerminalWorkersTest::portCanBeOpenedAgainAfterClose()
{
    PtyPair pty;
    EnhanceSerialCtl ctl;
    QelSerial::Settings s = ptySettings(pty);
    qint32 state = -1;
    for (int round = 0; round < 2; ++round) {
        ctl.initSerialConn(&s, &state);
        QCOMPARE(state, 0);
        ctl.sendData(QStringLiteral("r%1").arg(round), 1, 0);
        QCOMPARE(koru::test::readMasterWhileProcessing(pty.masterFd(), 2, 5000),
                 "r" + std::to_string(round));
        // Each open makes the connections once: the text goes out once.
        QCOMPARE(koru::test::readMasterWhileProcessing(pty.masterFd(), 1, 200), std::string());
        ctl.serialClose(&state);
    }
}

void TerminalWorkersTest::endingWorkersAbortsAHeldWrite_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("file");
    QTest::newRow("close, typed key") << "serialClose" << false;
    QTest::newRow("close, file chunk") << "serialClose" << true;
    QTest::newRow("stop file") << "StopSendFile" << true;
    QTest::newRow("window closing") << "closeEnhanceToolCtl" << true;
}

// A write held by the line (flow control, a slow rate) would keep the window waiting for the
// worker until the port's 100 s write limit; ending the workers aborts it instead, and a file
// transfer goes no further than the chunk that was held.
void TerminalWorkersTest::endingWorkersAbortsAHeldWrite()
{
    QFETCH(QString, how);
    QFETCH(bool, file);
    koru::test::ScriptedPort scripted;
    scripted.holdWrites = true;
    EnhanceSerialCtl ctl;
    QelSerial::Settings s;
    s.name = QString::fromLatin1(koru::test::ScriptedPort::Name);
    qint32 state = -1;
    ctl.initSerialConn(&s, &state);
    QCOMPARE(state, 0);

    if (file)
        ctl.addToSendFile(QByteArray(2000, 'f'));
    else
        ctl.sendData(QStringLiteral("k"), 1, 0);
    QVERIFY(scripted.writeHeld.tryAcquire(1, 10000));

    if (how == QLatin1String("serialClose"))
        ctl.serialClose(&state);
    else if (how == QLatin1String("StopSendFile"))
        ctl.StopSendFile();
    else
        ctl.closeEnhanceToolCtl();
    QVERIFY(!ctl.workersRunning());
    QCOMPARE(scripted.writesAbortedByPurge.load(), 1);
    QCOMPARE(scripted.writesEndedByTimeLimit.load(), 0);
    QCOMPARE(scripted.writes.load(), 1);
    ctl.serialClose(&state);
    QVERIFY(!scripted.isOpen());
}

QTEST_GUILESS_MAIN(TerminalWorkersTest)
#include "terminal_workers_test.moc"
