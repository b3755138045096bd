// The pattern, the XON/XOFF substitution, the data error report's text, the counted totals
// and the capture file's name: the pieces every worker shares.
#include "capturefile.h"
#include "engine_rig.h"
#include "streamverifier.h"
#include "testpattern.h"

#include <QDateTime>
#include <QTemporaryDir>
#include <QtTest>

using namespace enginetest;

namespace {

QByteArray patternBytes(const TestPattern &p)
{
    return QByteArray(p.data(), static_cast<int>(p.length()));
}

using ChangedBytes = QMap<int, int>; // position -> byte

struct Params : TestParameters {
    Params(qint32 type, const QString &text, qint32 mode = CyclicEndless, qint32 times = -1)
    {
        patternType = type;
        patternText = text;
        cyclicTimesMode = mode;
        cyclicTimes = times;
    }
};

} // namespace

class EnginePatternTest : public QObject
{
    Q_OBJECT

private slots:
    void incrementPattern_data();
    void incrementPattern();
    void refusedIncrementCounts_data();
    void refusedIncrementCounts();
    void specificPatternLength_data();
    void specificPatternLength();
    void substitutionPlaces();
    void substitutionOrder_data();
    void substitutionOrder();
    void filePatternIsLatin1Text();
    void reportText_data();
    void reportText();
    void oneReportPerRun();
    void countedTotalsDoNotWrap();
    void windDownPause();
    void captureFileName();
    void captureFileFollowsTheOption_data();
    void captureFileFollowsTheOption();
};

void EnginePatternTest::incrementPattern_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("flow");
    QTest::newRow("256 plain") << 256 << 0;
    QTest::newRow("256 software flow") << 256 << 2;
    QTest::newRow("4096 software flow") << 4096 << 2;
    QTest::newRow("4096 plain") << 4096 << 0;
    QTest::newRow("2 software flow") << 2 << 2;
    QTest::newRow("100 software flow") << 100 << 2;
    QTest::newRow("300 hardware flow") << 300 << 1;
    QTest::newRow("1") << 1 << 0;
}

void EnginePatternTest::incrementPattern()
{
    QFETCH(int, count);
    QFETCH(int, flow);
    TestPattern p;
    QCOMPARE(p.build(Params(IncrePattern, QString::number(count)), flow, TestPattern::User::SendOrReceive),
             TestPattern::Result::Ready);
    QCOMPARE(p.length(), qint64(count));
    QCOMPARE(patternBytes(p), enginetest::incrementPattern(count, flow == 2));
    if (count == 2 && flow == 2)
        QCOMPARE(patternBytes(p), QByteArray("\x00\xAA", 2));
    if (count >= 256 && flow == 2) {
        for (int k = 0; k < count / 256; ++k) {
            QCOMPARE(quint8(p.data()[17 + 256 * k]), quint8(0x55));
            QCOMPARE(quint8(p.data()[18 + 256 * k]), quint8(0x12));
            QCOMPARE(quint8(p.data()[19 + 256 * k]), quint8(0xAA));
        }
        QVERIFY(!patternBytes(p).contains('\x11') && !patternBytes(p).contains('\x13'));
    }
    // The stream repeats the pattern.
    QCOMPARE(p.at(count * 7 + count / 2), p.data()[count / 2]);
}

void EnginePatternTest::refusedIncrementCounts_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("0") << "0";
    QTest::newRow("4097") << "4097";
    QTest::newRow("not a number") << "abc";
    QTest::newRow("empty") << "";
    QTest::newRow("negative") << "-5";
}

void EnginePatternTest::refusedIncrementCounts()
{
    QFETCH(QString, text);
    TestPattern p;
    QCOMPARE(p.build(Params(IncrePattern, text), 0, TestPattern::User::SendOrReceive),
             TestPattern::Result::Refused);
}

void EnginePatternTest::specificPatternLength_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("times");
    QTest::addColumn<bool>("half");
    QTest::addColumn<qint64>("length");
    QTest::newRow("endless") << int(CyclicEndless) << -1 << false << qint64(512);
    QTest::newRow("counted 1000") << int(CyclicCounted) << 1000 << false << qint64(1000);
    QTest::newRow("counted 4095") << int(CyclicCounted) << 4095 << false << qint64(4095);
    QTest::newRow("counted 4096") << int(CyclicCounted) << 4096 << false << qint64(512);
    QTest::newRow("counted 10000") << int(CyclicCounted) << 10000 << false << qint64(512);
    QTest::newRow("counted 0") << int(CyclicCounted) << 0 << false << qint64(0);
    QTest::newRow("counted negative") << int(CyclicCounted) << -3 << false << qint64(0);
    QTest::newRow("half duplex counted 1000") << int(CyclicCounted) << 1000 << true << qint64(512);
}

void EnginePatternTest::specificPatternLength()
{
    QFETCH(int, mode);
    QFETCH(int, times);
    QFETCH(bool, half);
    QFETCH(qint64, length);
    TestPattern p;
    QCOMPARE(p.build(Params(SpecPattern, QStringLiteral("41"), mode, times), 0,
                     half ? TestPattern::User::HalfDuplex : TestPattern::User::SendOrReceive),
             TestPattern::Result::Ready);
    QCOMPARE(p.length(), length);
    QCOMPARE(patternBytes(p), QByteArray(static_cast<int>(length), 'A'));
}

void EnginePatternTest::substitutionPlaces()
{
    // Specific byte 0x11 of length 1000 under software flow control: the XON and XOFF
    // places are taken modulo the length, so they are spread over the whole pattern.
    TestPattern p;
    QCOMPARE(p.build(Params(SpecPattern, QStringLiteral("1ff"), CyclicCounted, 1000), 2,
                     TestPattern::User::SendOrReceive),
             TestPattern::Result::Ready);
    QByteArray expected(1000, char(0xFF)); // the low 8 bits of 0x1ff
    for (int k = 0; k < 16; ++k) {
        expected[(17 + 256 * k) % 1000] = char(0x55);
        expected[(19 + 256 * k) % 1000] = char(0xAA);
    }
    QCOMPARE(patternBytes(p), expected);
}

void EnginePatternTest::substitutionOrder_data()
{
    // Counting patterns under software flow control, with the changed places written out.
    // Every other byte keeps its counting value.
    QTest::addColumn<int>("count");
    QTest::addColumn<ChangedBytes>("changed");
    ChangedBytes len254; // 256 = 2 mod 254: the 0x55 of k+1 lands on the 0xAA of k and stands
    for (int pos = 17; pos <= 47; pos += 2)
        len254[pos] = 0x55;
    len254[49] = 0xAA;
    QTest::newRow("254, places overlap") << 254 << len254;
    QTest::newRow("1, the later write stands") << 1 << ChangedBytes{{0, 0xAA}};
    ChangedBytes len100;
    for (int pos : {17, 73, 29, 85, 41, 97, 53, 9, 65, 21, 77, 33, 89, 45, 1, 57})
        len100[pos] = 0x55;
    for (int pos : {19, 75, 31, 87, 43, 99, 55, 11, 67, 23, 79, 35, 91, 47, 3, 59})
        len100[pos] = 0xAA;
    QTest::newRow("100, spread over the pattern") << 100 << len100;
}

void EnginePatternTest::substitutionOrder()
{
    QFETCH(int, count);
    QFETCH(ChangedBytes, changed);
    TestPattern p;
    QCOMPARE(p.build(Params(IncrePattern, QString::number(count)), 2, TestPattern::User::SendOrReceive),
             TestPattern::Result::Ready);
    QCOMPARE(p.length(), qint64(count));
    for (int pos = 0; pos < count; ++pos)
        QCOMPARE(int(quint8(p.data()[pos])), changed.value(pos, pos & 0xFF));
}

void EnginePatternTest::filePatternIsLatin1Text()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("f.txt"));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("ab\r\ncd\n");
    f.close();
    TestPattern p;
    QCOMPARE(p.loadFile(path), TestPattern::Result::Ready);
    QCOMPARE(patternBytes(p), QByteArray("ab\ncd\n")); // read as text
    QCOMPARE(p.loadFile(dir.filePath(QStringLiteral("missing.txt"))), TestPattern::Result::NoFile);
}

void EnginePatternTest::reportText_data()
{
    QTest::addColumn<int>("patternLength");
    QTest::addColumn<qint64>("streamPos");
    QTest::addColumn<int>("readLen");
    QTest::addColumn<int>("badIndex");
    QTest::addColumn<QString>("expected");
    QTest::newRow("byte 5 of 12") << 256 << qint64(0) << 12 << 5
        << QStringLiteral("COM3 receive data error.\nrecvLen = 12, error index = 5\nraw data is(Hex):\n"
                          "05 06 07 08 09 0a 0b \nerror data is(Hex):\nff 06 07 08 09 0a 0b \n");
    QTest::newRow("wraps around the pattern") << 300 << qint64(295) << 20 << 0
        << QStringLiteral("COM3 receive data error.\nrecvLen = 20, error index = 0\nraw data is(Hex):\n"
                          "27 28 29 2a 2b 00 01 02 03 04 \nerror data is(Hex):\n"
                          "ff 28 29 2a 2b 00 01 02 03 04 \n");
    QTest::newRow("index 95 of 100") << 256 << qint64(0) << 100 << 95
        << QStringLiteral("COM3 receive data error.\nrecvLen = 100, error index = 95\nraw data is(Hex):\n"
                          "5f 60 61 62 63 \nerror data is(Hex):\nff 60 61 62 63 \n");
    QTest::newRow("index 0 of 100") << 256 << qint64(0) << 100 << 0
        << QStringLiteral("COM3 receive data error.\nrecvLen = 100, error index = 0\nraw data is(Hex):\n"
                          "00 01 02 03 04 05 06 07 08 09 \nerror data is(Hex):\nff 01 02 03 04 05 06 07 08 09 \n");
    QTest::newRow("last byte of the read") << 256 << qint64(0) << 30 << 29
        << QStringLiteral("COM3 receive data error.\nrecvLen = 30, error index = 29\nraw data is(Hex):\n"
                          "1d \nerror data is(Hex):\nff \n");
}

void EnginePatternTest::reportText()
{
    QFETCH(int, patternLength);
    QFETCH(qint64, streamPos);
    QFETCH(int, readLen);
    QFETCH(int, badIndex);
    QFETCH(QString, expected);
    TestPattern pattern;
    QCOMPARE(pattern.build(Params(IncrePattern, QString::number(patternLength)), 0,
                           TestPattern::User::SendOrReceive),
             TestPattern::Result::Ready);
    QByteArray data;
    for (int k = 0; k < readLen; ++k)
        data += pattern.at(streamPos + k);
    data[badIndex] = char(0xFF);

    QelSerial port;
    port.portName = QStringLiteral("COM3");
    QVector<LogLine> log;
    connect(&port, &QelSerial::sendLogInfo, this, [&](qint32 c, QString t) { log.push_back({c, t}); });
    StreamVerifier verifier;
    verifier.begin("SerialTestRecv");
    QVERIFY(verifier.check(&port, pattern, streamPos, data.constData(), data.size()));
    QCOMPARE(log.size(), 1);
    QCOMPARE(log[0].color, 0xFF0000);
    QCOMPARE(log[0].text, expected);
    QCOMPARE(port.lastError(), 12);
    QCOMPARE(verifier.errorPosition(), streamPos + badIndex);
}

void EnginePatternTest::oneReportPerRun()
{
    TestPattern pattern;
    pattern.build(Params(IncrePattern, QStringLiteral("100")), 0, TestPattern::User::SendOrReceive);
    QByteArray data(100, '\0');
    for (int k = 0; k < 100; ++k)
        data[k] = pattern.at(k);
    QelSerial port;
    int reports = 0;
    connect(&port, &QelSerial::sendLogInfo, this, [&] { ++reports; });
    StreamVerifier verifier;
    verifier.begin("SerialTestRecv");
    QVERIFY(!verifier.check(&port, pattern, 0, data.constData(), 100));
    QByteArray bad = data;
    bad[0] = 'x';
    QVERIFY(verifier.check(&port, pattern, 100, bad.constData(), 100));
    QVERIFY(!verifier.check(&port, pattern, 200, bad.constData(), 100));
    QCOMPARE(reports, 1);
    verifier.begin("SerialTestRecv"); // a new run checks again
    QVERIFY(verifier.check(&port, pattern, 0, bad.constData(), 100));
    QCOMPARE(reports, 2);
}

void EnginePatternTest::countedTotalsDoNotWrap()
{
    // A 1 MiB file 3000 times is more than 2^31 bytes; 65537 times 64 KiB wraps in 32 bits
    // to a single pass.
    QCOMPARE(engine::countedTotal(3000, 1 << 20), qint64(3145728000LL));
    QCOMPARE(engine::countedTotal(65537, 65536), qint64(4295032832LL));
    QCOMPARE(engine::countedTotal(0, 4096), qint64(0));
}

void EnginePatternTest::windDownPause()
{
    QCOMPARE(engine::windDownPauseMs(512, 115200), 53ul);  // 6144000 / 115200
    QCOMPARE(engine::windDownPauseMs(256, 9600), 320ul);
    QCOMPARE(engine::windDownPauseMs(4096, 921600), 53ul);
    QCOMPARE(engine::windDownPauseMs(0, 9600), 0ul);
    QCOMPARE(engine::windDownPauseMs(512, 0), 0ul);
}

void EnginePatternTest::captureFileName()
{
    const QDateTime when(QDate(2026, 3, 4), QTime(5, 6, 7));
    QCOMPARE(CaptureFile::nameFor(QStringLiteral("COM3"), when), QStringLiteral("data_COM3_03_04_05_06_07.txt"));
    QCOMPARE(CaptureFile::nameFor(QStringLiteral("pts/12"), when), QStringLiteral("data_pts_12_03_04_05_06_07.txt"));
}

void EnginePatternTest::captureFileFollowsTheOption_data()
{
    QTest::addColumn<bool>("keepAtTheEnd");
    QTest::newRow("option still on at the end: kept") << true;
    QTest::newRow("option off again at the end: deleted") << false;
}

void EnginePatternTest::captureFileFollowsTheOption()
{
    // "Save message to file" ticked during a run: blocks from then on are captured; whether
    // the file stays is decided by the option at the end.
    QFETCH(bool, keepAtTheEnd);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir.path()));
    std::atomic<bool> saveMsg{false};
    {
        CaptureFile capture;
        capture.begin(QStringLiteral("pts/7"));
        QVERIFY(capture.fileName().startsWith(QStringLiteral("data_pts_7_")));
        capture.append("before ", 7, saveMsg);
        QVERIFY(!QFile::exists(capture.fileName())); // nothing on disk while not asked for
        saveMsg = true;
        capture.append("after ", 6, saveMsg);
        capture.append("more", 4, saveMsg);
        saveMsg = keepAtTheEnd;
        capture.finish(saveMsg);
        QCOMPARE(QFile::exists(capture.fileName()), keepAtTheEnd);
        if (keepAtTheEnd) {
            QFile f(capture.fileName());
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(f.readAll(), QByteArray("after more"));
        }
    }
    QCOMPARE(QDir().entryList(QDir::Files).size(), keepAtTheEnd ? 1 : 0); // nothing else left
    QVERIFY(QDir::setCurrent(previous));
}

QTEST_GUILESS_MAIN(EnginePatternTest)
#include "engine_pattern_test.moc"
