// The tester's engine on the simulated machine, through the whole stack: its real SerialTest
// workers, the Windows serial backend, the user-mode layer's comm API, the I/O manager, the
// driver, the card model and the cable. Counted full-duplex runs at 115200 and 921600 with
// every byte checked by the receivers, a half-duplex run over an RS-485 bus, and a cable that
// corrupts one byte at a known position of the stream (these two at the rig's steady rate).
// The machine's headers first: they have members named "slots", a keyword to Qt.
#include "paced_machine.h"

#include "engine_rig.h"

#include <QtTest>

using namespace enginetest;

namespace {

// One card whose first two ports are RS-485 ports on a two-wire bus.
constexpr const char *Rs485Card = R"toml(
legacy_com_ports = [1]
[[slot]]
slot = 1
[slot.card]
model = "PCIE-T220"
ports = 2
interface_modes = ["rs485", "rs485"]
[[cable]]
kind = "rs485-bus"
ends = [{ slot = 1, port = 0 }, { slot = 1, port = 1 }]
)toml";

constexpr int PatternLength = 256;

} // namespace

class EngineMachineTest : public QObject
{
    Q_OBJECT

private slots:
    void fullDuplexCounted_data();
    void fullDuplexCounted();
    void halfDuplexOverAnRs485Bus();
    void aCorruptingCableIsReportedAtItsIndex();
};

void EngineMachineTest::fullDuplexCounted_data()
{
    QTest::addColumn<int>("baud");
    QTest::addColumn<int>("cycles");
    QTest::newRow("115200") << 115200 << 64;  // 16 KiB each way
    QTest::newRow("921600") << 921600 << 256; // 64 KiB each way
}

void EngineMachineTest::fullDuplexCounted()
{
    QFETCH(int, baud);
    QFETCH(int, cycles);
    koru::e2e::PacedMachine paced; // the built-in machine: slot 1 ports 0 and 1 on a null modem
    Port a(paced.com(1, 0), FullTxRx, baud);
    Port b(paced.com(1, 1), FullTxRx, baud);
    for (Port *p : {&a, &b})
        p->parameters(IncrePattern, QString::number(PatternLength), CyclicCounted, cycles);
    QVERIFY(a.prepare());
    QVERIFY(b.prepare());
    start({&a, &b});
    QVERIFY(waitDone({&a, &b}, 120000));

    const qint64 expected = qint64(PatternLength) * cycles;
    for (Port *p : {&a, &b}) {
        QCOMPARE(p->redLines(), 0);
        QCOMPARE(p->test.serial->lastError(), 0);
        QCOMPARE(p->test.sendTotalCount, expected);
        QCOMPARE(p->test.recvTotalCount, expected); // every byte arrived and was checked
    }
    // Every wait of the run (the workers' events and requests) was woken by what it waited on,
    // never found satisfied only when its safety interval ran out.
    QCOMPARE(paced.machine().host().machine().missedWakes(), std::uint64_t(0));
}

void EngineMachineTest::halfDuplexOverAnRs485Bus()
{
    koru::e2e::PacedMachine paced(Rs485Card);
    Port active(paced.com(1, 0), HalfTxActive);
    Port passive(paced.com(1, 1), HalfTxPassive);
    for (Port *p : {&active, &passive})
        p->parameters(IncrePattern, "300", CyclicCounted, 20);
    QVERIFY(active.prepare());
    QVERIFY(passive.prepare());
    start({&active, &passive});
    QVERIFY(waitDone({&active, &passive}, 120000));
    for (Port *p : {&active, &passive}) {
        QCOMPARE(p->redLines(), 0);
        QCOMPARE(p->test.serial->lastError(), 0);
        QCOMPARE(p->test.sendTotalCount, qint64(6000));
        QCOMPARE(p->test.recvTotalCount, qint64(6000));
    }
    // The two ends took turns: no two characters met on the bus.
    QCOMPARE(paced.machine().host().cableOf(1, 0)->stats().collisions, std::uint64_t(0));
}

void EngineMachineTest::aCorruptingCableIsReportedAtItsIndex()
{
    koru::e2e::PacedMachine paced;
    const qint64 position = 5000;
    paced.corruptArriving(1, 1, position, 0xFF);
    // Both full duplex and at the steady rate: a counted receiver ends on its count, or on a
    // quiet line only once its own sender is done and then after pauses of 1.5 pattern times
    // (about a second in all here), longer than a busy host holds a thread back.
    Port tx(paced.com(1, 0), FullTxRx);
    Port rx(paced.com(1, 1), FullTxRx);
    for (Port *p : {&tx, &rx})
        p->parameters(IncrePattern, QString::number(PatternLength), CyclicCounted, 40);
    QVERIFY(tx.prepare());
    QVERIFY(rx.prepare());
    start({&tx, &rx});
    QVERIFY(waitDone({&tx, &rx}, 120000));

    // One report, at the corrupted byte, with the pattern and what arrived from there on.
    QCOMPARE(rx.dataErrorReports(), 1);
    QCOMPARE(rx.test.serial->lastError(), 12);
    QCOMPARE(rx.test.recvWorker->errorPosition(), position);
    const QString report = rx.firstDataErrorReport();
    qint64 n = 0, i = 0;
    QVERIFY2(parseReport(report, &n, &i), qPrintable(report));
    QVERIFY(i < n);
    QByteArray expected, received;
    for (qint64 p = position; p < position + qMin<qint64>(10, n - i); ++p) {
        expected += static_cast<char>(p % PatternLength);
        received += static_cast<char>(p == position ? (p % PatternLength) ^ 0xFF : p % PatternLength);
    }
    QCOMPARE(report, expectedReport(rx.settings.name, n, i, expected, received));
    // The other direction was sound.
    QCOMPARE(tx.redLines(), 0);
    QCOMPARE(tx.test.serial->lastError(), 0);
    QCOMPARE(tx.test.sendTotalCount, qint64(PatternLength) * 40);
    QCOMPARE(tx.test.recvTotalCount, qint64(PatternLength) * 40);
    QCOMPARE(rx.test.recvTotalCount, qint64(PatternLength) * 40);
}

QTEST_GUILESS_MAIN(EngineMachineTest)
#include "engine_machine_test.moc"
