// TTY typing in the terminal window: every change of the text sends what was added, or one
// backspace when the text did not get longer.
#include "terminal_window_fixture.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QTabWidget>

using koru::test::PtyPair;
using koru::test::readMasterWhileProcessing;
using koru::test::TerminalWindow;

namespace {
QPlainTextEdit *ttyField(TerminalWindow &w)
{
    auto *tabs = w.child<QTabWidget>("tabWidget");
    tabs->setCurrentWidget(w.child<QWidget>("tab_2"));
    auto *edit = w.child<QPlainTextEdit>("SendDataTextEdit");
    edit->setFocus();
    return edit;
}

// Steps of a typing script: "t:<text>" types the text, "bs" presses Backspace, "all" selects
// the whole text, "del" presses Delete, "k:<char>" sends one key event carrying a character that
// is not on a plain ASCII keyboard.
void runScript(QPlainTextEdit *edit, const QStringList &script)
{
    for (const QString &step : script) {
        if (step.startsWith(QLatin1String("t:")))
            QTest::keyClicks(edit, step.mid(2));
        else if (step.startsWith(QLatin1String("k:")))
            QTest::sendKeyEvent(QTest::Click, edit, Qt::Key_unknown, step.mid(2), Qt::NoModifier);
        else if (step == QLatin1String("bs"))
            QTest::keyClick(edit, Qt::Key_Backspace);
        else if (step == QLatin1String("del"))
            QTest::keyClick(edit, Qt::Key_Delete);
        else if (step == QLatin1String("all"))
            QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
        else
            QFAIL(qPrintable("unknown step " + step));
    }
}
} // namespace

class EnhancedToolTtyTest : public QObject
{
    Q_OBJECT

private slots:
    void eachKeyStrokeGoesOutAtOnce();
    void typingScripts_data();
    void typingScripts();
    void typingWhileClosedSendsNothingButLengthFollows();
    void txCountFollowsAcceptedBytesOnTtyPage();
};

void EnhancedToolTtyTest::eachKeyStrokeGoesOutAtOnce()
{
    PtyPair pty;
    TerminalWindow w;
    w.open(pty);
    QVERIFY(w.running());
    QPlainTextEdit *edit = ttyField(w);
    for (char c : std::string("abc")) {
        QTest::keyClick(edit, c);
        QCOMPARE(readMasterWhileProcessing(pty.masterFd(), 1, 5000), std::string(1, c));
    }
    QTest::keyClick(edit, Qt::Key_Backspace);
    QCOMPARE(readMasterWhileProcessing(pty.masterFd(), 1, 5000), std::string("\x08"));
}

void EnhancedToolTtyTest::typingScripts_data()
{
    QTest::addColumn<QStringList>("script");
    QTest::addColumn<QByteArray>("sent");
    QTest::newRow("letters") << QStringList{"t:abc"} << QByteArray("abc");
    QTest::newRow("deletion") << QStringList{"t:abc", "bs"} << QByteArray("abc\x08");
    QTest::newRow("replace all by one letter") << QStringList{"t:abc", "all", "t:d"} << QByteArray("abc\x08");
    QTest::newRow("replace one by one") << QStringList{"t:a", "all", "t:b", "t:c"} << QByteArray("a\x08" "c");
    QTest::newRow("clearing sends nothing, next key a backspace")
        << QStringList{"t:ab", "all", "del", "t:x"} << QByteArray("ab\x08");
    QTest::newRow("latin-1 letter") << QStringList{"k:\u00e9"} << QByteArray("\xe9");
}

void EnhancedToolTtyTest::typingScripts()
{
    QFETCH(QStringList, script);
    QFETCH(QByteArray, sent);
    PtyPair pty;
    TerminalWindow w;
    w.open(pty);
    QVERIFY(w.running());
    runScript(ttyField(w), script);
    const std::string got = readMasterWhileProcessing(pty.masterFd(), size_t(sent.size()), 5000);
    QCOMPARE(QByteArray::fromStdString(got), sent);
    // Nothing beyond that follows.
    QCOMPARE(QByteArray::fromStdString(readMasterWhileProcessing(pty.masterFd(), 1, 200)), QByteArray());
}

void EnhancedToolTtyTest::typingWhileClosedSendsNothingButLengthFollows()
{
    PtyPair pty;
    TerminalWindow w;
    QPlainTextEdit *edit = ttyField(w);
    QTest::keyClicks(edit, "ab");
    w.open(pty); // clears the field; the length seen last stays 2
    QVERIFY(w.running());
    QVERIFY(edit->toPlainText().isEmpty());
    QTest::keyClicks(edit, "x");
    QCOMPARE(readMasterWhileProcessing(pty.masterFd(), 1, 5000), std::string("\x08"));
    QCOMPARE(readMasterWhileProcessing(pty.masterFd(), 1, 200), std::string());
}

void EnhancedToolTtyTest::txCountFollowsAcceptedBytesOnTtyPage()
{
    PtyPair pty;
    TerminalWindow w;
    w.open(pty);
    QPlainTextEdit *edit = ttyField(w);
    QTest::keyClicks(edit, "hello");
    QCOMPARE(readMasterWhileProcessing(pty.masterFd(), 5, 5000), std::string("hello"));
    QTRY_COMPARE(w.child<QLabel>("ttyTxCountLabel")->text(), QStringLiteral("5"));
    QCOMPARE(w.child<QLabel>("fileTrTxCountLabel")->text(), QStringLiteral("0"));
    // Changing the page restarts the count.
    w.child<QTabWidget>("tabWidget")->setCurrentIndex(0);
    QCOMPARE(w.child<QLabel>("ttyTxCountLabel")->text(), QStringLiteral("0"));
    QVERIFY(edit->toPlainText().isEmpty());
}

KORU_WIDGET_TEST_MAIN(EnhancedToolTtyTest)
#include "enhancedtool_tty_test.moc"
