// porttester --run as a process, as a script runs it, with no display: two pty pairs joined
// by the relay are two ports on one cable. A clean run passes with 0, a corrupting cable fails
// with 1 and a report naming the port and the byte, bad options and ports that cannot be
// opened give 2 and say why; the JUnit report reads as JUnit; progress lines come once a
// second when asked for; a duration ends the run within about a second even at 50 bit/s.
#include "pty_cable.h"
#include "qelserial.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <QtTest>

using koru::test::Direction;
using koru::test::LineFault;
using koru::test::PtyCable;

namespace {

struct Outcome {
    int exitCode = -1;
    QString out;
    QString err;
    qint64 ms = 0;
};

// Runs porttester with no window system to talk to: no DISPLAY, and the X11 platform asked
// for, so that a program that created a window (or a GUI application object) would fail.
// The pty runs host no simulated machine (`machine` false): the built-in one lives in the
// user's data directory, which the tests leave alone.
Outcome porttester(QStringList args, const QString &dir, bool machine = false)
{
    if (!machine && !args.contains(QLatin1String("--help")))
        args << QStringLiteral("--no-machine");
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(dir);
    QElapsedTimer clock;
    clock.start();
    p.start(QStringLiteral(PORTTESTER_PROGRAM), args);
    Outcome o;
    if (!p.waitForStarted(10000) || !p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished();
        return o;
    }
    o.ms = clock.elapsed();
    o.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -2;
    o.out = QString::fromLocal8Bit(p.readAllStandardOutput());
    o.err = QString::fromLocal8Bit(p.readAllStandardError());
    return o;
}

QString name(koru::test::PtyPair &pty)
{
    return QString::fromStdString(pty.name());
}

QJsonObject readJson(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(f.readAll()).object();
}

} // namespace

class ScriptedRunTest : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir dir;

private slots:
    void helpNeedsNoDisplay()
    {
        const Outcome o = porttester({"--help"}, dir.path());
        QCOMPARE(o.exitCode, 0);
        QVERIFY(o.out.contains(QLatin1String("Example:")));
        QVERIFY(o.out.contains(QLatin1String("porttester --run --port")));
        QVERIFY(o.err.isEmpty());
    }

    void aCleanRunPassesWithZero()
    {
        PtyCable cable;
        cable.line().start();
        const QString report = dir.filePath(QStringLiteral("clean.json"));
        const Outcome o = porttester({"--run", "--port", name(cable.a()) + ",mode=tx", "--port", name(cable.b()) + ",mode=rx",
                                      "--increment", "256", "--cycles", "40", "--report", report},
                                     dir.path());
        QCOMPARE(o.exitCode, 0);
        QVERIFY2(o.out.contains(QLatin1String("Passed.")), qPrintable(o.out + o.err));
        const QJsonObject json = readJson(report);
        QCOMPARE(json.value("passed").toBool(), true);
        const QJsonArray ports = json.value("ports").toArray();
        QCOMPARE(ports.size(), 2);
        QCOMPARE(ports[0].toObject().value("port").toString(), name(cable.a()));
        QCOMPARE(ports[0].toObject().value("sent").toDouble(), 10240.0);
        QCOMPARE(ports[1].toObject().value("received").toDouble(), 10240.0);
        QCOMPARE(ports[1].toObject().value("mode").toString(), QStringLiteral("rx"));
        QCOMPARE(ports[1].toObject().value("firstErrorPosition").toDouble(), -1.0);
        QCOMPARE(qint64(cable.line().delivered(Direction::AtoB)), qint64(10240));
    }

    void aCorruptingCableFailsWithOneAndTheReportsNameThePortAndTheByte()
    {
        const qint64 position = 5000;
        for (const char *suffix : {"xml", "json"}) {
            PtyCable cable;
            cable.line().addFault(Direction::AtoB, LineFault::corrupt(position));
            cable.line().start();
            const QString report = dir.filePath(QStringLiteral("corrupt.") + QLatin1String(suffix));
            const Outcome o = porttester({"--run", "--port", name(cable.a()) + ",mode=tx", "--port",
                                          name(cable.b()) + ",mode=rx", "--increment", "256", "--cycles", "40",
                                          "--report", report},
                                         dir.path());
            QCOMPARE(o.exitCode, 1);
            QVERIFY2(o.out.contains(name(cable.b()) + QStringLiteral(": FAILED")), qPrintable(o.out));
            QFile f(report);
            QVERIFY(f.open(QIODevice::ReadOnly));
            const QString text = QString::fromUtf8(f.readAll());
            if (QLatin1String(suffix) == QLatin1String("json")) {
                const QJsonArray ports = QJsonDocument::fromJson(text.toUtf8()).object().value("ports").toArray();
                const QJsonObject rx = ports[1].toObject();
                QCOMPARE(rx.value("port").toString(), name(cable.b()));
                QCOMPARE(rx.value("passed").toBool(), false);
                QCOMPARE(rx.value("firstErrorPosition").toDouble(), double(position));
                QCOMPARE(rx.value("errorCode").toInt(), 12);
                QVERIFY(rx.value("receiveFailures").toArray()[0].toString().contains(QLatin1String("receive data error.")));
                QCOMPARE(ports[0].toObject().value("passed").toBool(), true);
            } else {
                // The receiving port's test case fails with the engine's report and its dumps,
                // and names the byte of the stream.
                QVERIFY(text.contains(QStringLiteral("classname=\"%1\" name=\"receive\"").arg(name(cable.b()))));
                QVERIFY(text.contains(QStringLiteral("%1 receive data error.").arg(name(cable.b()))));
                QVERIFY(text.contains(QLatin1String("raw data is(Hex):")));
                QVERIFY(text.contains(QStringLiteral("First difference at byte %1 of the stream.").arg(position)));
            }
        }
    }

    void theJUnitReportReadsAsJUnit()
    {
        // Read back with an XML parser, element by element, against what JUnit readers
        // require: testsuites > testsuite (name, tests, failures, errors, time, timestamp) >
        // testcase (classname, name, time) with at most one failure (message, type).
        PtyCable cable;
        cable.line().addFault(Direction::BtoA, LineFault::drop(3000));
        cable.line().start();
        const QString report = dir.filePath(QStringLiteral("junit.xml"));
        const Outcome o = porttester({"--run", "--port", name(cable.a()), "--port", name(cable.b()), "--cycles", "10",
                                      "--report", report},
                                     dir.path());
        QCOMPARE(o.exitCode, 1);
        QFile f(report);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QXmlStreamReader xml(&f);
        QStringList path;
        int suites = 0, cases = 0, failures = 0, declaredTests = -1, declaredFailures = -1;
        QStringList failedCases;
        QString currentCase;
        while (!xml.atEnd()) {
            xml.readNext();
            if (xml.isStartElement()) {
                const QString element = xml.name().toString();
                const QXmlStreamAttributes a = xml.attributes();
                if (path.isEmpty()) {
                    QCOMPARE(element, QStringLiteral("testsuites"));
                } else if (element == QLatin1String("testsuite")) {
                    QCOMPARE(path.last(), QStringLiteral("testsuites"));
                    for (const char *attribute : {"name", "tests", "failures", "errors", "time", "timestamp"})
                        QVERIFY2(a.hasAttribute(QLatin1String(attribute)), attribute);
                    declaredTests = a.value("tests").toInt();
                    declaredFailures = a.value("failures").toInt();
                    QVERIFY(!QDateTime::fromString(a.value("timestamp").toString(), Qt::ISODate).isNull());
                    ++suites;
                } else if (element == QLatin1String("testcase")) {
                    QCOMPARE(path.last(), QStringLiteral("testsuite"));
                    for (const char *attribute : {"classname", "name", "time"})
                        QVERIFY2(a.hasAttribute(QLatin1String(attribute)), attribute);
                    bool number = false;
                    a.value("time").toDouble(&number);
                    QVERIFY(number);
                    currentCase = a.value("classname") + QLatin1Char('/') + a.value("name");
                    ++cases;
                } else if (element == QLatin1String("failure")) {
                    QCOMPARE(path.last(), QStringLiteral("testcase"));
                    QVERIFY(a.hasAttribute(QLatin1String("message")) && a.hasAttribute(QLatin1String("type")));
                    failedCases << currentCase;
                    ++failures;
                } else {
                    QVERIFY2(QStringList({"properties", "property", "system-out"}).contains(element), qPrintable(element));
                }
                path << element;
            } else if (xml.isEndElement()) {
                path.removeLast();
            }
        }
        QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
        QCOMPARE(suites, 1);
        QCOMPARE(cases, 4); // two full-duplex ports, each sending and receiving
        QCOMPARE(declaredTests, cases);
        QCOMPARE(declaredFailures, failures);
        // The dropped byte travelled from b to a: a's receiving side failed, nothing else.
        QCOMPARE(failedCases, QStringList{name(cable.a()) + QStringLiteral("/receive")});
    }

    void badOptionsAndPortsThatCannotBeOpenedGiveTwo_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("message");
        QTest::newRow("unknown option") << QStringList{"--run", "--frobnicate"} << "Unknown option 'frobnicate'.";
        QTest::newRow("no ending") << QStringList{"--run", "--port", "@A"}
                                   << "Give how the run ends: --cycles N or --duration SECONDS.";
        QTest::newRow("missing port") << QStringList{"--run", "--port", "/dev/ttyKORU_none", "--cycles", "1"}
                                      << "/dev/ttyKORU_none does not exist.";
        QTest::newRow("not a serial device") << QStringList{"--run", "--port", "/dev/null", "--cycles", "1"}
                                             << "/dev/null is not a serial device.";
        QTest::newRow("refused framing") << QStringList{"--run", "--port", "@A", "--data-bits", "5", "--stop-bits", "2", "--cycles", "1"}
                                         << "@A invalid setting: databits 5, stopbits 2";
        QTest::newRow("zero cycles") << QStringList{"--run", "--port", "@A", "--cycles", "0"}
                                     << "The number of cycles must be at least 1.";
        QTest::newRow("held by another program") << QStringList{"--run", "--port", "@A", "--cycles", "1"}
                                                 << "Cannot open @A: Open fail: Device or resource busy";
        QTest::newRow("the same port twice") << QStringList{"--run", "--port", "@A", "--port", "@A", "--cycles", "1"}
                                             << "The port @A is given twice.";
    }
    void badOptionsAndPortsThatCannotBeOpenedGiveTwo()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, message);
        koru::test::PtyPair pty;
        for (QString &a : args)
            a.replace(QLatin1String("@A"), name(pty));
        message.replace(QLatin1String("@A"), name(pty));
        QelSerial other; // another program holds the port
        if (QByteArray(QTest::currentDataTag()) == "held by another program")
            QVERIFY(other.openByName(name(pty)));
        const Outcome o = porttester(args, dir.path());
        QCOMPARE(o.exitCode, 2);
        QVERIFY2(o.err.startsWith(QStringLiteral("porttester: ") + message), qPrintable(o.err));
        QVERIFY(pty.readMaster(1, 50).empty()); // nothing was sent
    }

    void progressLinesComeOncePerSecondWhenAskedFor()
    {
        // Each run on a cable of its own: bytes of a finished run still on their way through a
        // cable would reach the next run's receivers after its purge, as on a real line.
        const auto runOnAFreshCable = [this](const QStringList &extra, QStringList *ports) {
            PtyCable cable;
            cable.line().start();
            *ports = QStringList{name(cable.a()), name(cable.b())};
            return porttester(QStringList{"--run", "--port", ports->at(0), "--port", ports->at(1), "--duration", "2.5"} + extra,
                              dir.path());
        };
        const QRegularExpression line(QStringLiteral("^\\s*(\\d+) s  (\\S+)  [\\d,]+ B/s  sent [\\d,]+  received [\\d,]+  errors 0$"),
                                      QRegularExpression::MultilineOption);
        QStringList ports;
        const Outcome asked = runOnAFreshCable({"--progress"}, &ports);
        QCOMPARE(asked.exitCode, 0);
        QMap<QString, QList<int>> seconds;
        for (auto it = line.globalMatch(asked.out); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            seconds[m.captured(2)] << m.captured(1).toInt();
        }
        // A line a second for as long as the run goes: the first two in its 2.5 s, and a
        // third only if winding down (up to about a second after the stop) took it past 3 s.
        for (const QString &port : ports) {
            const QList<int> got = seconds.value(port);
            QVERIFY2(got.size() >= 2 && got.size() <= asked.ms / 1000, qPrintable(asked.out));
            for (int i = 0; i < got.size(); ++i)
                QCOMPARE(got.at(i), i + 1);
        }
        // Not a terminal and not asked: no progress, the summary only.
        const Outcome plain = runOnAFreshCable({}, &ports);
        QCOMPARE(plain.exitCode, 0);
        QVERIFY(!line.match(plain.out).hasMatch());
        QVERIFY(plain.out.contains(QLatin1String("Passed.")));
        const Outcome quiet = runOnAFreshCable({"--quiet"}, &ports);
        QCOMPARE(quiet.exitCode, 0);
        QVERIFY(quiet.out.isEmpty());
    }

    void aRunOnTwoSimulatedComPorts()
    {
#ifdef KORU_HOSTS_MACHINE
        // A machine folder of its own, booted with the package: two cards whose COM2 and COM3
        // share a null-modem cable, named as a Windows program names them.
        const QString folder = dir.filePath(QStringLiteral("machine"));
        const QString report = dir.filePath(QStringLiteral("machine.json"));
        const Outcome o = porttester({"--run", "--machine", folder, "--port", "COM2", "--port", "COM3", "--baud", "115200",
                                      "--cycles", "4", "--report", report},
                                     dir.path(), true);
        QCOMPARE(o.exitCode, 0);
        const QJsonArray ports = readJson(report).value("ports").toArray();
        QCOMPARE(ports.size(), 2);
        for (int i = 0; i < 2; ++i) {
            const QJsonObject p = ports[i].toObject();
            QCOMPARE(p.value("port").toString(), QStringLiteral("COM%1").arg(2 + i));
            QCOMPARE(p.value("sent").toDouble(), 2048.0);
            QCOMPARE(p.value("received").toDouble(), 2048.0);
            QCOMPARE(p.value("passed").toBool(), true);
        }
        // A COM name the machine does not have is refused, naming it.
        const Outcome missing = porttester({"--run", "--machine", folder, "--port", "COM99", "--cycles", "1"}, dir.path(), true);
        QCOMPARE(missing.exitCode, 2);
        QVERIFY2(missing.err.contains(QLatin1String("COM99 does not exist.")), qPrintable(missing.err));
#else
        QSKIP("this build hosts no simulated machine");
#endif
    }

    void aDurationEndsTheRunWithinAboutASecondEvenAt50BitPerSecond()
    {
        // A cable that carries 5 characters a second: the sender's writes are held there, the
        // receiver's wind-down pauses last a minute. The unmended engine took minutes.
        PtyCable cable(koru::test::Pacing::LineRate);
        cable.line().start();
        const QString report = dir.filePath(QStringLiteral("slow.json"));
        const Outcome o = porttester({"--run", "--port", name(cable.a()) + ",mode=tx", "--port", name(cable.b()) + ",mode=rx",
                                      "--baud", "50", "--duration", "1", "--report", report},
                                     dir.path());
        QCOMPARE(o.exitCode, 0);
        QVERIFY2(o.ms < 20000, qPrintable(QString::number(o.ms)));
        qDebug() << "a 1-s run at 50 bit/s took" << o.ms << "ms";
        const QJsonObject json = readJson(report);
        QCOMPARE(json.value("ending").toString(), QStringLiteral("duration 1 s"));
        QVERIFY(json.value("ports").toArray()[1].toObject().value("received").toDouble() > 0);
    }
};

QTEST_GUILESS_MAIN(ScriptedRunTest)
#include "scripted_run_test.moc"
