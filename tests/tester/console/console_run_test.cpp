// Runs of the test console over real ttys: two pseudo-terminal pairs joined by the line
// relay are two ports on one cable. The console is driven by clicks and typing.
#include "console_fixture.h"

#include "mainwindow.h"
#include "portconfigure.h"
#include "settingswnd.h"

#include "pty_cable.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>

#include <memory>

using namespace consoletest;
using koru::test::Direction;
using koru::test::LineFault;
using koru::test::PtyCable;

namespace {
// Upper limit for each wait on a run. QTRY_VERIFY_WITH_TIMEOUT polls and returns as soon as its
// condition holds, so a generous value costs time only when a test fails.
constexpr int RunTimeoutMs = 15000;
// The rate the ports run at unless a test chooses another. A run ends by itself once its line
// has been quiet for a few pauses of 1.5 pattern times at the port's rate (at least 0.1 s
// each); at this rate those windows last about a second or more, longer than a busy machine
// keeps a sending thread or the relay from running, where at 115200 they were a third of a
// second. The relay carries bytes as fast as they come, so the runs are not slower for it.
const QString SteadyBaud = QStringLiteral("9600");
}

// Each test, and each row of a data-driven test, gets a new cable and a new console from init().
// Ports are set up by clicks, and bytes sent on one port cross the relay to the other. The outcome
// is then read from three places that must agree: the result rows, the log pane and the relay's
// own byte counters. Waiting on finished() comes before reading final figures.
class ConsoleRunTest : public QObject
{
    Q_OBJECT

private:
    // Declared in this order so that implicit destruction, which runs backwards, takes the window
    // first, then the ports, then the cable. cleanup() resets them in the same order.
    std::unique_ptr<PtyCable> cable;
    std::unique_ptr<FakePorts> ports;
    std::unique_ptr<MainWindow> window;
    // Both trees belong to the current window. openConsole() looks them up again, so item or tree
    // pointers kept from before such a call must not be used after it.
    QTreeWidget *idTree = nullptr;
    QTreeWidget *results = nullptr;
    QString portA, portB;
    // The directory is deleted with this object. cleanupTestCase() steps out of it before that
    // happens.
    QTemporaryDir workDir;
    QString previousDir;

    // Finds a widget by object name and type at each call, so no pointer outlives a rebuilt
    // window. A missing widget aborts the program through qFatal, because QVERIFY returns without
    // a value and cannot be used in a function that returns a pointer.
    template <typename T> T *child(const char *name) const
    {
        T *w = window->testConsole()->findChild<T *>(QLatin1String(name));
        if (!w)
            qFatal("no widget %s", name);
        return w;
    }

    // Replaces the whole console with one that sees the given ports. init() calls it for the usual
    // pair; a test that needs other ports calls it again before touching any widget.
    void openConsole(QList<SerialPortDescription> list)
    {
        // The old window goes before the ports it was built on. The ports are reset explicitly as
        // well, since assigning a new unique_ptr value would construct the second FakePorts while
        // the first still existed.
        window.reset();
        ports.reset();
        ports = std::make_unique<FakePorts>(std::move(list));
        window = std::make_unique<MainWindow>();
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        idTree = child<QTreeWidget>("tr_comID");
        results = child<QTreeWidget>("tr_perResult");
    }

    // Ticks the port and gives it a role and a rate through the combos.
    void tickAndSet(const QString &port, const QString &mode, const QString &baud = SteadyBaud)
    {
        QTreeWidgetItem *item = itemWithText(idTree, port);
        QVERIFY2(item, qPrintable(port));
        clickCheckBox(idTree, item);
        // The tick alone is not relied on to select the port: the row is clicked too, because the
        // combos act on the selected port. The item is looked up afresh, so nothing depends on the
        // earlier pointer surviving the tick.
        clickItem(idTree, itemWithText(idTree, port));
        choose("cb_runmode", mode);
        choose("cb_baudrate", baud);
    }

    // Applies to whichever port is selected at the moment, so calls for one port must come before
    // the next port is clicked. A text the combo does not offer fails the test with that text as
    // the message.
    void choose(const char *comboName, const QString &text)
    {
        QVERIFY2(chooseText(child<QComboBox>(comboName), text), qPrintable(text));
    }

    void type(const char *field, const QString &text) { retype(child<QLineEdit>(field), text); }

    void countedCycles(const QString &count)
    {
        // Typing into the count field also switches the run from endless to counted. The check
        // below holds the console to that, so callers need not click the radio button themselves.
        type("SendTimesCountlineEdit", count);
        QVERIFY(child<QRadioButton>("cyclicTimesRadioButton")->isChecked());
    }

    // The click is handled before mouseClick returns, so the running state can be checked right
    // after it. Message boxes raised during the setup also come up inside this call, which is why
    // a MessageBoxCatcher has to exist beforehand.
    void start() { QTest::mouseClick(child<QPushButton>("startPushButton"), Qt::LeftButton); }

    // Asks for both the end of the run and the re-enabled button, so that a test goes on only when
    // the window is ready for another start.
    bool finished() const
    {
        return !window->testConsole()->isTestRunning() && child<QPushButton>("startPushButton")->isEnabled();
    }

    // The log pane's lines: one block per entry, the lines of an entry split by line
    // separators.
    QStringList logLines() const
    {
        // Only the first line of an entry carries a time stamp. An entry with two lines gives two
        // strings here, the second without a time.
        QStringList lines;
        const QTextDocument *doc = child<QPlainTextEdit>("pt_log")->document();
        for (QTextBlock b = doc->begin(); b.isValid(); b = b.next())
            lines << b.text().split(QChar::LineSeparator);
        return lines;
    }
    // The texts of the log's entries without their time stamps, a line each.
    QStringList logTexts() const
    {
        QStringList texts;
        // The length of the format equals the length of a formatted stamp: 10 for the date, 1
        // space, 8 for the time and 2 spaces make 21 characters. The stamp is cut from the block
        // before splitting, because the later lines of an entry have none to cut.
        const int stamp = QStringLiteral("MM/dd/yyyy hh:mm:ss  ").size();
        const QTextDocument *doc = child<QPlainTextEdit>("pt_log")->document();
        for (QTextBlock b = doc->begin(); b.isValid(); b = b.next())
            texts << b.text().mid(stamp).split(QChar::LineSeparator);
        return texts;
    }

    // Gives null when the port has no row, which is the case once it is no longer ticked. Tests
    // use this both to find figures and to prove that a row is gone.
    QTreeWidgetItem *row(const QString &name) const { return itemWithText(results, name); }

    // Formats a count with the separators of the default locale, so 1024 becomes "1,024" under an
    // English one. Expected values go through this instead of being written out, which keeps the
    // tests independent of the machine's locale.
    static QString grouped(qint64 n) { return QStringLiteral("%L1").arg(n); }
    // The reverse of grouped(). The parameter is a copy, so removing the separators leaves the
    // caller's text alone. An empty cell gives 0, so a check for "> 0" also fails on a cell that
    // was never filled.
    static qint64 number(QString grouped) { return grouped.remove(QLocale().groupSeparator()).toLongLong(); }

private slots:
    void initTestCase()
    {
        QVERIFY(workDir.isValid());
        previousDir = QDir::currentPath();
        QVERIFY(QDir::setCurrent(workDir.path())); // the log file goes to the current directory
    }
    void cleanupTestCase() { QDir::setCurrent(previousDir); }

    void init()
    {
        // The relay is already running when the console opens the ports, so bytes are carried from
        // the first one written. Data from a() to b() counts as AtoB.
        cable = std::make_unique<PtyCable>();
        cable->line().start();
        portA = QString::fromStdString(cable->a().name());
        portB = QString::fromStdString(cable->b().name());
        openConsole({plainPort(portA), plainPort(portB)});
    }
    void cleanup()
    {
        // The result is kept and checked only at the very end. A failing QVERIFY returns at once,
        // and placed earlier it would skip the release of the window, the ports and the cable and
        // leave log files for the next test.
        bool wound = true;
        if (window && window->testConsole()->isTestRunning()) {
            // Reached when a test failed half way or left an endless run going on purpose. The run
            // is stopped and waited for, so the window is not normally destroyed under working
            // ports.
            window->testConsole()->stopDispose();
            wound = QTest::qWaitFor([this] { return finished(); }, RunTimeoutMs);
        }
        window.reset();
        ports.reset();
        cable.reset();
        // The log file tests count the files in this directory, so what one run leaves must not be
        // seen by the next.
        for (const QString &f : QDir(workDir.path()).entryList({"log_*.txt"}, QDir::Files))
            QFile::remove(workDir.filePath(f));
        QVERIFY2(wound, "the run did not wind down");
    }

    void txOnlyToRxOnlyRunEndsByItself()
    {
        // A rate other than the box's first choice, so that the log shows the chosen one.
        tickAndSet(portA, "Tx Only", "4800");
        tickAndSet(portB, "Rx Only", "4800");
        // The length is read as decimal: 100 bytes times 3 cycles gives the 300 expected below.
        // Read as hex it would be 256 bytes and 768 in all.
        type("increPatternLineEdit", "100");
        countedCycles("3");
        start();
        // Checked without waiting: the click itself must lock the settings, before any port has
        // had time to finish.
        QVERIFY(window->testConsole()->isTestRunning());
        QVERIFY(!child<QPushButton>("startPushButton")->isEnabled());
        QVERIFY(child<QPushButton>("stopPushButton")->isEnabled());
        QVERIFY(!child<QGroupBox>("settingGroupBox")->isEnabled());
        QVERIFY(!child<QGroupBox>("patternGroupBox")->isEnabled());
        QVERIFY(!child<QGroupBox>("cycleGroupBox")->isEnabled());
        QVERIFY(!child<QCheckBox>("stopCheckBox")->isEnabled());

        QTRY_VERIFY_WITH_TIMEOUT(finished(), RunTimeoutMs);
        QVERIFY(!child<QPushButton>("stopPushButton")->isEnabled());
        QVERIFY(child<QGroupBox>("settingGroupBox")->isEnabled());
        QVERIFY(child<QCheckBox>("ck_savelog")->isEnabled());

        // The items are fetched after the run has ended, and both are checked for null before
        // their cells are read.
        QTreeWidgetItem *sender = row(portA);
        QTreeWidgetItem *receiver = row(portB);
        QVERIFY(sender && receiver);
        // Column 1 holds the throughput, 2 the bytes sent, 3 the bytes received and 4 the error
        // text, which stays empty after a good run. A count that does not apply to the port's role
        // is empty, not 0.
        QCOMPARE(sender->text(2), grouped(300));
        QCOMPARE(sender->text(3), QString()); // a sender has no receive count
        QCOMPARE(receiver->text(3), grouped(300));
        QCOMPARE(receiver->text(2), QString());
        // Throughput is grouped like the counts.
        QVERIFY(number(sender->text(1)) > 0);
        QVERIFY(number(receiver->text(1)) > 0);
        QCOMPARE(sender->text(4), QString());
        QCOMPARE(receiver->text(4), QString());
        QCOMPARE(receiver->foreground(0).color(), QColor(Qt::black));

        const QStringList log = logTexts();
        // Only the first two lines and the last one have a fixed place. The entries between them
        // come from two ports working side by side, so they are looked for anywhere in the log.
        QCOMPARE(log.first(), QStringLiteral("Test start"));
        QVERIFY(log.at(1).startsWith(QLatin1String("begin: ")));
        for (const QString &expected : {portA + " open successful!", portB + " open successful!", QString("config as:"),
                                        QString("Baud:    4800 bps"), QString("DataBits:Data8"),
                                        QString("StopBits:OneStop"), QString("Parity:  NoParity"),
                                        QString("Flow:    NoFlowControl"), QString("Mode:    TxOnly"),
                                        QString("Mode:    RxOnly"), portA + " start working", portB + " start working",
                                        portA + " Closed.", portB + " Closed."})
            QVERIFY2(log.contains(expected), qPrintable(expected + " in\n" + log.join('\n')));
        QVERIFY(log.last().startsWith(QLatin1String("stop: ")));
        QVERIFY(!child<QLabel>("lb_start")->text().isEmpty());
        QCOMPARE(log.last(), QStringLiteral("stop: ") + child<QLabel>("lb_stop")->text());
        // The relay counts for itself, so this catches a console that reports figures it did not
        // send. Nothing may have been taken from the receiver's side, as an Rx Only port must not
        // write.
        QCOMPARE(cable->line().delivered(Direction::AtoB), 300u);
        QCOMPARE(cable->line().taken(Direction::BtoA), 0u);
    }

    // Qt Test pairs this with the slot of the same name without "_data" and runs that slot once
    // per row, with init() and cleanup() around each.
    void countedRunOfEachPatternKind_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("cycles");
        QTest::addColumn<qint64>("bytes");
        // The expected bytes are the pattern length times the cycles: 100 x 3 = 300, a single byte
        // x 1000 = 1000, and 700 x 2 = 1400 for the file.
        QTest::newRow("increment 100, 3 times") << "increPatternLineEdit" << "100" << "3" << qint64(300);
        QTest::newRow("specific 41, 1000 bytes") << "SpecPatternLineEdit" << "41" << "1000" << qint64(1000);
        QTest::newRow("file of 700 bytes, twice") << "filePatternLineEdit" << "pattern.txt" << "2" << qint64(1400);
    }
    void countedRunOfEachPatternKind()
    {
        QFETCH(QString, field);
        QFETCH(QString, text);
        QFETCH(QString, cycles);
        QFETCH(qint64, bytes);
        if (field == QLatin1String("filePatternLineEdit")) {
            // The bare name typed later finds this file because initTestCase() made the directory
            // the current one. The QFile is closed at the end of this block, so all 700 bytes are
            // on disk before the run reads them.
            QFile file(workDir.filePath(text));
            QVERIFY(file.open(QIODevice::WriteOnly));
            for (int i = 0; i < 700; ++i)
                file.putChar(char('A' + i % 26));
        }
        tickAndSet(portA, "Tx Only");
        tickAndSet(portB, "Rx Only");
        type(qPrintable(field), text);
        countedCycles(cycles);
        start();
        QTRY_VERIFY_WITH_TIMEOUT(finished(), RunTimeoutMs);
        QCOMPARE(row(portA)->text(2), grouped(bytes));
        QCOMPARE(row(portB)->text(3), grouped(bytes));
        QCOMPARE(row(portB)->text(4), QString());
        QCOMPARE(qint64(cable->line().delivered(Direction::AtoB)), bytes);
    }

    void halfDuplexPairEndsByItself()
    {
        tickAndSet(portA, "Half-duplex Tx first");
        tickAndSet(portB, "Half-duplex Rx first");
        type("increPatternLineEdit", "64");
        countedCycles("3");
        start();
        QTRY_VERIFY_WITH_TIMEOUT(finished(), RunTimeoutMs);
        const QStringList log = logTexts();
        QVERIFY(log.contains(QStringLiteral("Mode:    HalfTxActive")));
        // The expected text follows the console's own spelling, blank included; it differs from
        // the line above.
        QVERIFY(log.contains(QStringLiteral("Mode:    Half TxPassive")));
        for (const QString &p : {portA, portB}) {
            QVERIFY2(row(p)->text(2).remove(QLocale().groupSeparator()).toLongLong() > 0, qPrintable(p));
            QVERIFY2(row(p)->text(3).remove(QLocale().groupSeparator()).toLongLong() > 0, qPrintable(p));
            QCOMPARE(row(p)->text(4), QString());
        }
        // Exact totals are not fixed for this mode. What must hold is that each side received as
        // many bytes as the other one sent.
        QCOMPARE(row(portA)->text(2), row(portB)->text(3));
        QCOMPARE(row(portB)->text(2), row(portA)->text(3));
    }

    void fullDuplexBothWaysAndTheFiguresStayAfterTheRun()
    {
        tickAndSet(portA, "Full-duplex");
        tickAndSet(portB, "Full-duplex");
        type("increPatternLineEdit", "512");
        countedCycles("2");
        start();
        QTRY_VERIFY_WITH_TIMEOUT(finished(), RunTimeoutMs);
        for (const QString &p : {portA, portB}) {
            // No pattern was left at its default here: 512 bytes times 2 cycles gives 1024, and in
            // full duplex each port both sends and receives that many.
            QCOMPARE(row(p)->text(2), grouped(1024));
            QCOMPARE(row(p)->text(3), grouped(1024));
            QCOMPARE(row(p)->text(4), QString());
        }
        // The finished run's figures stay: clicking a port (to look at its settings) keeps
        // them; a port that is no longer ticked loses its row, and comes back empty.
        QTest::qWait(450);
        // The wait above lets a late refresh of the rows happen first, so figures wiped after the
        // end of the run would be noticed here.
        QCOMPARE(row(portA)->text(2), grouped(1024));
        clickItem(idTree, itemWithText(idTree, portA));
        QCOMPARE(row(portA)->text(2), grouped(1024));
        QCOMPARE(row(portB)->text(3), grouped(1024));
        clickCheckBox(idTree, itemWithText(idTree, portA));
        clickItem(idTree, itemWithText(idTree, portB));
        QVERIFY(!row(portA));
        QCOMPARE(row(portB)->text(3), grouped(1024));
        clickCheckBox(idTree, itemWithText(idTree, portA));
        clickItem(idTree, itemWithText(idTree, portA));
        // Empty and not "0": the row is a new one that has not taken part in a run. Compare the
        // refused ports further down, which show 0 because a run was started with them.
        QCOMPARE(row(portA)->text(2), QString());
    }

    void corruptedByteShowsInItsRow_data()
    {
        QTest::addColumn<bool>("stopAtError");
        QTest::newRow("stop at any error") << true;
        QTest::newRow("run on") << false;
    }
    void corruptedByteShowsInItsRow()
    {
        QFETCH(bool, stopAtError);
        // The fault is tied to byte 700 of the stream, so it has to be in place before start().
        // With the default 512-byte pattern that byte lies in the second cycle.
        cable->line().addFault(Direction::AtoB, LineFault::corrupt(700, 0x01));
        if (!stopAtError)
            QTest::mouseClick(child<QCheckBox>("stopCheckBox"), Qt::LeftButton);
        tickAndSet(portA, "Tx Only");
        tickAndSet(portB, "Rx Only");
        // Counted, so that the sender's last bytes fit the ttys' buffers once the receiver
        // has stopped at the error.
        countedCycles("3");
        start();
        QTRY_VERIFY_WITH_TIMEOUT(finished(), RunTimeoutMs);
        // The fault is on the line, so only the receiver may show an error; the sender's row stays
        // clean in both variants.
        QTreeWidgetItem *receiver = row(portB);
        QCOMPARE(receiver->text(4), QStringLiteral("Error code: 12, Data validation failure"));
        QCOMPARE(receiver->foreground(4).color(), QColor(Qt::red));
        QCOMPARE(row(portA)->text(4), QString());
        const QStringList log = logTexts();
        // This line is logged when a run is told to stop early, by the button or by an error. With
        // the option off the run goes to its natural end and the line must be absent.
        QCOMPARE(log.contains(QStringLiteral("Waiting for close...")), stopAtError);
        // The worker's report keeps its lines: the text and the two hex dumps.
        const int report = log.indexOf(portB + " receive data error.");
        // indexOf gives -1 for a missing report, and index 0 belongs to "Test start", so a real
        // report is above 0.
        QVERIFY2(report > 0, qPrintable(log.join('\n')));
        QVERIFY(log.at(report + 1).startsWith(QLatin1String("recvLen = ")));
        QCOMPARE(log.at(report + 2), QStringLiteral("raw data is(Hex):"));
        // The dump starts with the value the pattern has at the bad byte: 700 % 512 = 188, written
        // as "bc " in two hex digits.
        QVERIFY(log.at(report + 3).startsWith(QStringLiteral("%1 ").arg(700 % 512, 2, 16, QLatin1Char('0'))));
        // One bad byte gives one report, even when the receiver goes on with the rest of the
        // stream.
        QCOMPARE(log.filter(QStringLiteral("receive data error.")).size(), 1);
        // Running on, the receiver takes the whole counted stream.
        if (!stopAtError)
            QCOMPARE(receiver->text(3), grouped(3 * 512));
    }

    // No cycle count is typed, so the run has no end of its own and only the Stop button finishes
    // it.
    void stopEndsAnEndlessRunAndTheRowsKeepTheirFigures()
    {
        tickAndSet(portA, "Full-duplex");
        tickAndSet(portB, "Full-duplex");
        start();
        // More than 2048 bytes means over four patterns of 512 have arrived, so the run is well
        // under way before Start and Stop are tried.
        QTRY_VERIFY_WITH_TIMEOUT(row(portB)->text(3).remove(QLocale().groupSeparator()).toLongLong() > 2048,
                                 RunTimeoutMs);
        // Start while running does nothing.
        const int lines = logLines().size();
        // Called directly because the Start button is disabled during a run and a click on it
        // would never reach the console.
        window->testConsole()->startDispose();
        QCOMPARE(logLines().size(), lines);
        QTest::mouseClick(child<QPushButton>("stopPushButton"), Qt::LeftButton);
        QVERIFY(logTexts().contains(QStringLiteral("Waiting for close...")));
        QTRY_VERIFY_WITH_TIMEOUT(finished(), RunTimeoutMs);
        QVERIFY(row(portA)->text(2).remove(QLocale().groupSeparator()).toLongLong() > 0);
        QCOMPARE(row(portA)->text(4), QString());
        // Stop while idle does nothing.
        const int after = logLines().size();
        QTest::mouseClick(child<QPushButton>("stopPushButton"), Qt::LeftButton);
        QCOMPARE(logLines().size(), after);
    }

    void aResizeRebuildsThePreviewOnlyWhileRunning()
    {
        auto *hex = child<QTextEdit>("testHexTextEdit");
        // The pane is emptied so that any text found later must come from a rebuild. The run
        // started further down is endless and is left for cleanup() to stop.
        hex->clear();
        window->resize(900, 640);
        QTest::qWait(50);
        QCOMPARE(hex->toPlainText(), QString()); // idle: left alone

        tickAndSet(portA, "Full-duplex");
        tickAndSet(portB, "Full-duplex");
        start();
        QVERIFY(window->testConsole()->isTestRunning());
        hex->clear();
        window->resize(1000, 700);
        QTRY_VERIFY(!hex->toPlainText().isEmpty());
        QVERIFY(hex->toPlainText().startsWith(QLatin1String("00 01 02 ")));
    }

    void refusedFramingIsLoggedAndShownInItsRow()
    {
        tickAndSet(portA, "Tx Only");
        // On common UARTs 1.5 stop bits go with 5 data bits and 2 stop bits with longer ones, so
        // both pairs here are refused. The framing combos act on the selected port, hence portA is
        // completed before portB is ticked.
        choose("cb_databits", "5");
        choose("cb_stopbits", "2");
        tickAndSet(portB, "Rx Only");
        choose("cb_databits", "8");
        choose("cb_stopbits", "1.5");
        start();
        QTRY_VERIFY_WITH_TIMEOUT(finished(), RunTimeoutMs);
        const QStringList log = logTexts();
        QVERIFY(log.contains(portA + " invalid setting: databits 5, stopbits 2"));
        QVERIFY(log.contains(portB + " invalid setting: databits 8, stopbits 1.5"));
        QVERIFY(!log.contains(portA + " open successful!"));
        QCOMPARE(row(portA)->text(4), QStringLiteral("Error code: 8, Unsupported operation"));
        QCOMPARE(row(portB)->text(4), QStringLiteral("Error code: 8, Unsupported operation"));
        QCOMPARE(row(portA)->foreground(0).color(), QColor(Qt::red));
        // A refused port must not have put a single byte on the line.
        QCOMPARE(cable->line().taken(Direction::AtoB), 0u);
        // The red lines are red in the log pane.
        QVERIFY(child<QPlainTextEdit>("pt_log")->document()->toHtml().contains(QLatin1String("#ff0000")));
    }

    // Three runs in one window: a good one, one where both ports are refused, and one where only
    // portA works. Ticks, roles and the cycle count carry over, so only the framing is changed
    // between them.
    void aFollowingRunWithNoStartedPortShowsItsErrors()
    {
        tickAndSet(portA, "Tx Only");
        tickAndSet(portB, "Rx Only");
        countedCycles("1");
        start();
        QTRY_VERIFY_WITH_TIMEOUT(finished(), RunTimeoutMs);
        // No port of the next run gets to work: the rows show why (not the earlier run's
        // figures in black).
        clickItem(idTree, itemWithText(idTree, portA));
        choose("cb_databits", "5");
        choose("cb_stopbits", "2");
        clickItem(idTree, itemWithText(idTree, portB));
        choose("cb_databits", "8");
        choose("cb_stopbits", "1.5");
        start();
        QTRY_VERIFY_WITH_TIMEOUT(finished(), RunTimeoutMs);
        QVERIFY(logTexts().contains(portA + " invalid setting: databits 5, stopbits 2"));
        for (const QString &p : {portA, portB}) {
            QCOMPARE(row(p)->text(4), QStringLiteral("Error code: 8, Unsupported operation"));
            QCOMPARE(row(p)->foreground(0).color(), QColor(Qt::red));
        }
        // The earlier run's figures are gone: nothing was sent or received in this one.
        QCOMPARE(row(portA)->text(2), grouped(0));
        // The cells read 0 instead of the 512 bytes of the first run, which shows that the rows
        // were filled anew.
        QCOMPARE(row(portB)->text(3), grouped(0));
        // A port that works shows its figures; its refused partner shows its error (which,
        // with "Stop at any error" off, lets the sender finish its count).
        auto *stopAtError = child<QCheckBox>("stopCheckBox");
        QTest::mouseClick(stopAtError, Qt::LeftButton, {}, QPoint(8, stopAtError->height() / 2)); // its box
        QVERIFY(!child<QCheckBox>("stopCheckBox")->isChecked());
        clickItem(idTree, itemWithText(idTree, portA));
        choose("cb_databits", "8");
        choose("cb_stopbits", "1");
        start();
        QTRY_VERIFY_WITH_TIMEOUT(finished(), RunTimeoutMs);
        QCOMPARE(row(portB)->text(4), QStringLiteral("Error code: 8, Unsupported operation"));
        // One cycle of the default 512-byte pattern. The sender reaches its full count although
        // nobody is reading at the other end.
        QCOMPARE(row(portA)->text(2), grouped(512));
    }

    void portsThatNeverOpenedKeepTheirErrors_data()
    {
        QTest::addColumn<bool>("stopAtError");
        QTest::newRow("stop at any error") << true;
        QTest::newRow("run on") << false;
    }
    void portsThatNeverOpenedKeepTheirErrors()
    {
        QFETCH(bool, stopAtError);
        // Replaces the console made by init() with one that lists a port without a device beside a
        // real one. The two ports fail in different ways: one cannot be opened, the other refuses
        // its framing.
        openConsole({plainPort("ttyKORU_NONE"), plainPort(portA)});
        if (!stopAtError)
            QTest::mouseClick(child<QCheckBox>("stopCheckBox"), Qt::LeftButton);
        QCOMPARE(child<QCheckBox>("stopCheckBox")->isChecked(), stopAtError);
        tickAndSet("ttyKORU_NONE", "Full-duplex");
        tickAndSet(portA, "Tx Only");
        choose("cb_databits", "5");
        choose("cb_stopbits", "2");
        start();
        QTRY_VERIFY_WITH_TIMEOUT(finished(), RunTimeoutMs);
        // The open failure says why.
        QVERIFY(logTexts().contains(QStringLiteral("ttyKORU_NONE open failure! Device not found")));
        // Finishing the run (which closes every port) changes neither error.
        QCOMPARE(row("ttyKORU_NONE")->text(4), QStringLiteral("Error code: 3, Open fail: Device not found"));
        QCOMPARE(row(portA)->text(4), QStringLiteral("Error code: 8, Unsupported operation"));
        QCOMPARE(row(portA)->toolTip(0), QStringLiteral("Error code: 8, Unsupported operation"));
        // The first error stops the run; the second one only shows.
        QCOMPARE(logTexts().count(QStringLiteral("Waiting for close...")), stopAtError ? 1 : 0);
    }

    void parameterMessages_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("title");
        // One entry per message box, in order. Both ports are set up from the same input, so most
        // mistakes are reported twice, once for each port.
        QTest::addColumn<QStringList>("messages");
        QTest::newRow("empty cycle count") << "SendTimesCountlineEdit" << "" << "Info"
                                           << QStringList{"Need a number in cyclic times.", "Need a number in cyclic times."};
        QTest::newRow("cycle count not a number")
            << "SendTimesCountlineEdit" << "2x" << "Info"
            << QStringList{"Need a number in cyclic times.", "Need a number in cyclic times."};
        // Zero cycles would test nothing and look like a pass.
        QTest::newRow("zero cycles") << "SendTimesCountlineEdit" << "0" << "Info"
                                     << QStringList{"The number of cycles must be at least 1.",
                                                    "The number of cycles must be at least 1."};
        QTest::newRow("empty increment") << "increPatternLineEdit" << "" << "Info"
                                         << QStringList{"Need a HEX number in increment setting.",
                                                        "Need a HEX number in increment setting."};
        QTest::newRow("increment above 4096") << "increPatternLineEdit" << "5000" << "Info"
                                              << QStringList{"The increment count must be from 1 to 4096.",
                                                             "The increment count must be from 1 to 4096."};
        QTest::newRow("increment 0") << "increPatternLineEdit" << "0" << "Info"
                                     << QStringList{"The increment count must be from 1 to 4096.",
                                                    "The increment count must be from 1 to 4096."};
        QTest::newRow("empty specific byte") << "SpecPatternLineEdit" << "" << "Info"
                                             << QStringList{"Need a HEX number in specific.", "Need a HEX number in specific."};
        // The receiving port's text is not checked.
        QTest::newRow("bad hex") << "SpecPatternLineEdit" << "zz" << "Info" << QStringList{"Invaild HEX number: 0xzz"};
        QTest::newRow("no file") << "filePatternLineEdit" << "" << "Info"
                                 << QStringList{"Please select a file first.", "Please select a file first."};
        QTest::newRow("missing file") << "filePatternLineEdit" << "/nonexistent/koru.bin" << "Error"
                                      << QStringList{"Could not open file: /nonexistent/koru.bin",
                                                     "Could not open file: /nonexistent/koru.bin"};
        QTest::newRow("empty file") << "filePatternLineEdit" << "empty.bin" << "Error"
                                    << QStringList{"Empty file.", "Empty file."};
    }
    void parameterMessages()
    {
        QFETCH(QString, field);
        QFETCH(QString, text);
        QFETCH(QString, title);
        QFETCH(QStringList, messages);
        // Opening for writing creates the file, and leaving the block closes it with a length of
        // 0.
        if (text == QLatin1String("empty.bin")) {
            QFile empty(workDir.filePath(text));
            QVERIFY(empty.open(QIODevice::WriteOnly));
        }
        tickAndSet(portA, "Tx Only");
        tickAndSet(portB, "Rx Only");
        // The input decides how it is entered: a count also has to select counted cycles, and with
        // no path to type the file pattern is chosen by its radio button.
        if (field == QLatin1String("SendTimesCountlineEdit"))
            countedCycles(text);
        else if (field == QLatin1String("filePatternLineEdit") && text.isEmpty())
            QTest::mouseClick(child<QRadioButton>("filePatternRadioButton"), Qt::LeftButton);
        else
            type(qPrintable(field), text);
        // Has to exist before start(), since the boxes open during the click and would otherwise
        // wait for a user.
        MessageBoxCatcher boxes;
        start();
        QTRY_VERIFY_WITH_TIMEOUT(finished(), RunTimeoutMs);
        QCOMPARE(boxes.texts(), messages);
        for (const auto &box : boxes.boxes)
            QCOMPARE(box.title, title);
        const QStringList log = logTexts();
        QVERIFY(log.contains(portA + " write Tx/Rx config failure!"));
        QVERIFY(!log.contains(portA + " start working"));
        QCOMPARE(cable->line().taken(Direction::AtoB), 0u);
        // The refused port's row says why it did not run.
        QCOMPARE(row(portA)->text(4), messages.first());
        QCOMPARE(row(portA)->foreground(4).color(), QColor(Qt::red));
    }

    void aMessageReadSlowlyDoesNotEndTheRunUnderway()
    {
        // The user takes longer over each box than a refresh tick; the run is still set up
        // to its end, then finishes and gives the buttons back.
        tickAndSet(portA, "Tx Only");
        tickAndSet(portB, "Rx Only");
        countedCycles("");
        MessageBoxCatcher boxes(450);
        start();
        // No waiting is needed: start() returns only after both boxes have been answered, each
        // after its delay.
        QCOMPARE(boxes.texts(), (QStringList{"Need a number in cyclic times.", "Need a number in cyclic times."}));
        QTRY_VERIFY_WITH_TIMEOUT(finished(), RunTimeoutMs);
        QVERIFY(!child<QPushButton>("stopPushButton")->isEnabled());
        QVERIFY(child<QGroupBox>("settingGroupBox")->isEnabled());
        const QStringList log = logTexts();
        QVERIFY(log.last().startsWith(QLatin1String("stop: ")));
        // A refresh tick that falls while a box is open finds no port working. Had it ended the
        // run, there would be a second stop line or one ahead of portB's failure, which the next
        // check rules out.
        QCOMPARE(log.filter(QStringLiteral("stop: ")).size(), 1);
        QVERIFY(log.indexOf(portB + " write Tx/Rx config failure!") < log.size() - 1);
    }

    void logFileKeptWhenAskedFor()
    {
        QTest::mouseClick(child<QCheckBox>("ck_savelog"), Qt::LeftButton);
        QVERIFY(child<QCheckBox>("ck_savelog")->isChecked());
        tickAndSet(portA, "Tx Only");
        tickAndSet(portB, "Rx Only");
        countedCycles("1");
        start();
        QTRY_VERIFY_WITH_TIMEOUT(finished(), RunTimeoutMs);
        // cleanup() empties the directory after each test, so a single match is the file of this
        // run.
        const QStringList files = QDir(workDir.path()).entryList({"log_*.txt"}, QDir::Files);
        QCOMPARE(files.size(), 1);
        QVERIFY(QRegularExpression(QStringLiteral("^log_\\d\\d_\\d\\d_\\d\\d_\\d\\d_\\d\\d\\.txt$"))
                    .match(files.first())
                    .hasMatch());
        QFile file(workDir.filePath(files.first()));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray content = file.readAll();
        QVERIFY(content.endsWith("\r\n"));
        // As every line ends with a line break, the split leaves an empty string at the end:
        // "a\r\nb\r\n" gives "a", "b" and "". That last piece is dropped before comparing.
        QStringList fileLines = QString::fromLocal8Bit(content).split(QStringLiteral("\r\n"));
        fileLines.removeLast();
        // Each line with its time, as the log pane shows it.
        QCOMPARE(fileLines, logLines());
    }

    void logFileDeletedWhenNotAskedFor()
    {
        tickAndSet(portA, "Tx Only");
        tickAndSet(portB, "Rx Only");
        countedCycles("1");
        start();
        QTRY_VERIFY_WITH_TIMEOUT(finished(), RunTimeoutMs);
        // The stop line is the last entry of a run, so once it is there the log file has had its
        // chance to be removed.
        QVERIFY(logTexts().last().startsWith(QLatin1String("stop: ")));
        QCOMPARE(QDir(workDir.path()).entryList({"log_*.txt"}, QDir::Files), QStringList());
    }

    void aReceivePortThatGetsNothingFails()
    {
        // Nobody sends to portB: it ends by itself, and its row says it received nothing.
        tickAndSet(portB, "Rx Only");
        start();
        QTRY_VERIFY_WITH_TIMEOUT(finished(), RunTimeoutMs);
        // Here the count is 0 and not empty, because the port did take part as a receiver.
        QCOMPARE(row(portB)->text(3), grouped(0));
        QCOMPARE(row(portB)->text(4), portB + QStringLiteral(" received nothing"));
        QCOMPARE(row(portB)->foreground(4).color(), QColor(Qt::red));
        QVERIFY(logTexts().contains(portB + QStringLiteral(" received nothing")));
    }

    void aVanishedDeviceReadsAsDisconnected()
    {
        // A third port, on a line of its own whose far end goes away during the run.
        koru::test::PtyPair gone;
        const QString portC = QString::fromStdString(gone.name());
        openConsole({plainPort(portA), plainPort(portB), plainPort(portC)});
        tickAndSet(portC, "Rx Only");
        start();
        std::string counting(256, '\0');
        for (int i = 0; i < 256; ++i)
            counting[size_t(i)] = char(i); // the first bytes of the increment pattern
        // The test plays the sender by writing to the master side. The bytes match the start of
        // the default pattern, so the receiver finds no data error and the only failure left is
        // the lost device.
        gone.writeMaster(counting);
        // Some bytes have to be counted before the far end closes. Otherwise the run could end for
        // having received nothing, which is a different error.
        QTRY_VERIFY_WITH_TIMEOUT(number(row(portC)->text(3)) > 0, RunTimeoutMs);
        // Closing the master of a pseudo-terminal hangs up its slave, which is how a pulled
        // adapter is imitated here.
        gone.closeMaster();
        QTRY_VERIFY_WITH_TIMEOUT(finished(), RunTimeoutMs);
        QCOMPARE(row(portC)->text(4), QStringLiteral("Error code: 13, Device disconnected"));
        QVERIFY(logTexts().contains(portC + QStringLiteral(" receive error")));
    }

    void aDevicePathAddedByHandRunsLikeAListedPort()
    {
        // portA's device is not in the list: the user adds it by its path, as typed.
        const QString path = QString::fromStdString(cable->a().slavePath());
        openConsole({plainPort(portB)});
        QVERIFY(!itemWithText(idTree, path));
        retype(child<QLineEdit>("le_devicePath"), path);
        QTest::mouseClick(child<QPushButton>("pb_addPort"), Qt::LeftButton);
        QTreeWidgetItem *added = itemWithText(idTree, path);
        QVERIFY(added);
        QCOMPARE(added->checkState(0), Qt::Checked); // ticked and selected, ready to set up
        QVERIFY(added->isSelected());
        QVERIFY(row(path));
        QVERIFY(child<QLineEdit>("le_devicePath")->text().isEmpty());
        // The combos are set directly because the added port is already ticked and selected.
        // tickAndSet() would click its box again and untick it.
        choose("cb_runmode", "Full-duplex");
        choose("cb_baudrate", SteadyBaud);
        tickAndSet(portB, "Full-duplex");
        countedCycles("2");
        start();
        QTRY_VERIFY_WITH_TIMEOUT(finished(), RunTimeoutMs);
        for (const QString &p : {path, portB}) {
            QCOMPARE(row(p)->text(2), grouped(1024));
            QCOMPARE(row(p)->text(3), grouped(1024));
            QCOMPARE(row(p)->text(4), QString());
        }
    }

    void aDevicePathThatIsNoSerialDeviceIsRefused_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("message");
        QTest::newRow("missing") << "/dev/ttyKORU_none" << "/dev/ttyKORU_none does not exist.";
        // The null device exists, so it passes a check for existence and must be turned down for
        // not being a terminal.
        QTest::newRow("no terminal") << "/dev/null" << "/dev/null is not a serial device.";
    }
    void aDevicePathThatIsNoSerialDeviceIsRefused()
    {
        QFETCH(QString, path);
        QFETCH(QString, message);
        const int before = idTree->topLevelItemCount();
        retype(child<QLineEdit>("le_devicePath"), path);
        MessageBoxCatcher boxes;
        // The Return key in the field must do the same as the add button, which the test above
        // uses.
        QTest::keyClick(child<QLineEdit>("le_devicePath"), Qt::Key_Return);
        QTRY_COMPARE(boxes.boxes.size(), 1);
        QCOMPARE(boxes.boxes.first().title, QStringLiteral("Error"));
        QCOMPARE(boxes.boxes.first().text, message);
        QCOMPARE(idTree->topLevelItemCount(), before);
        QCOMPARE(child<QLineEdit>("le_devicePath")->text(), path); // the input is kept
    }

    void runWithoutRowsFinishesAtOnce()
    {
        // With no port ticked the run has nothing to wait for. It still writes its opening and
        // closing lines, so the log has exactly three.
        start();
        QTRY_VERIFY_WITH_TIMEOUT(finished(), RunTimeoutMs);
        const QStringList log = logTexts();
        QCOMPARE(log.size(), 3);
        QCOMPARE(log.at(0), QStringLiteral("Test start"));
        QVERIFY(log.at(1).startsWith(QLatin1String("begin: ")));
        QVERIFY(log.at(2).startsWith(QLatin1String("stop: ")));
    }

    void logEntriesShowTheirTextAsWritten()
    {
        window->testConsole()->addLogInfo(0xFF0000, QStringLiteral("<b>COM3</b> & co\nsecond line\n"));
        window->testConsole()->addLogInfo(0x00FF00, QStringLiteral("green"));
        const QStringList lines = logLines();
        // The first entry gives two lines and the second one gives one. The line break at the end
        // of the first entry must not add an empty line.
        QCOMPARE(lines.size(), 3);
        QVERIFY(QRegularExpression(QStringLiteral("^\\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d  <b>COM3</b> & co$"))
                    .match(lines.at(0))
                    .hasMatch());
        QCOMPARE(lines.at(1), QStringLiteral("second line"));
        QVERIFY(lines.at(2).endsWith(QLatin1String("  green")));
        const QTextDocument *doc = child<QPlainTextEdit>("pt_log")->document();
        // Colours are passed as 0xRRGGBB. The first block holds the whole first entry and the last
        // block the second, so one fragment of each is enough to check its colour.
        QCOMPARE(doc->begin().begin().fragment().charFormat().foreground().color(), QColor(0xFF, 0, 0));
        QCOMPARE(doc->lastBlock().begin().fragment().charFormat().foreground().color(), QColor(0, 0xFF, 0));
    }
};

// Creates the QApplication that widgets need and runs the private slots. The class is declared in
// a source file, so its moc output has to be included after it.
QTEST_MAIN(ConsoleRunTest)
#include "console_run_test.moc"
