// What the terminal window shows of received bytes: the text and hex views, their caps on a
// fast line, the capture file and its reload, switching views and saving.
#include "terminal_window_fixture.h"

#include "receiveviewformat.h"

#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QTextBrowser>
#include <QTextEdit>

#include <algorithm>
#include <thread>

using koru::test::ModalCatcher;
using koru::test::PtyPair;
using koru::test::TerminalWindow;

namespace {
QString readLatin1(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QStringLiteral("<missing>");
    return QString::fromLatin1(f.readAll());
}

struct Views {
    QTextBrowser *text;
    QTextEdit *hex;
    QLabel *rx;
};

Views views(TerminalWindow &w)
{
    return {w.child<QTextBrowser>("textBrowser"), w.child<QTextEdit>("hexTextEdit"), w.child<QLabel>("RxCountLabel")};
}

void clickHex(TerminalWindow &w)
{
    QTest::mouseClick(w.child<QRadioButton>("HEXradioButton"), Qt::LeftButton);
}
void clickAscii(TerminalWindow &w)
{
    QTest::mouseClick(w.child<QRadioButton>("ASCIIradioButton"), Qt::LeftButton);
}
} // namespace

class EnhancedToolReceiveTest : public QObject
{
    Q_OBJECT

private slots:
    void blocksInBothViews_data();
    void blocksInBothViews();
    void hexGroupingContinuesAcrossBlocks();
    void captureFileHoldsTextAndIsShownOnClose();
    void switchingViewsWhileClosedRestoresFromCapture();
    void switchingToTextWhileOpenKeepsTheCap();
    void viewsKeepTheirCapsOnAFastLine_data();
    void viewsKeepTheirCapsOnAFastLine();
    void saveWritesTheTextView();
    void saveToBadPathFailsWithMessage();
};

void EnhancedToolReceiveTest::blocksInBothViews_data()
{
    QTest::addColumn<QByteArray>("block");
    QTest::addColumn<QString>("text");  // text view in text mode
    QTest::addColumn<QString>("hex");   // hex view in hex mode
    QTest::addColumn<QString>("dots");  // text view in hex mode
    QTest::newRow("zero byte inside") << QByteArray("AB\0CD", 5) << "AB" << "4142004344" << "AB.CD";
    QTest::newRow("0x80") << QByteArray("\x80") << QString(QChar(0x80)) << "80" << ".";
    QTest::newRow("latin-1 and controls") << QByteArray("a\xe9 \x7e\x7f\x21")
                                          << QString::fromLatin1("a\xe9 \x7e\x7f\x21") << "61e9207e7f21" << "a..~.!";
    QTest::newRow("one full group") << QByteArray("01234567") << "01234567" << "3031323334353637  "
                                    << "01234567 ";
}

void EnhancedToolReceiveTest::blocksInBothViews()
{
    QFETCH(QByteArray, block);
    QFETCH(QString, text);
    QFETCH(QString, hex);
    QFETCH(QString, dots);
    for (bool hexMode : {false, true}) {
        PtyPair pty;
        TerminalWindow w;
        Views v = views(w);
        if (hexMode)
            clickHex(w);
        w.open(pty);
        QVERIFY(w.running());
        pty.writeMaster(block.toStdString());
        QTRY_COMPARE(v.rx->text(), QString::number(block.size()));
        if (hexMode) {
            QVERIFY(v.hex->isVisible());
            QCOMPARE(v.hex->toPlainText(), hex);
            QCOMPARE(v.text->toPlainText(), dots);
        } else {
            QVERIFY(!v.hex->isVisible());
            QCOMPARE(v.text->toPlainText(), text);
        }
        // The capture file gets the text form in both modes.
        QCOMPARE(readLatin1(w.dir() + "/" + w.tool->captureFileName()), text);
    }
}

void EnhancedToolReceiveTest::hexGroupingContinuesAcrossBlocks()
{
    PtyPair pty;
    TerminalWindow w;
    Views v = views(w);
    clickHex(w);
    w.open(pty);
    QByteArray all;
    for (int i = 0; i < 20; ++i)
        all += char(i);
    pty.writeMaster(all.left(5).toStdString());
    QTRY_COMPARE(v.rx->text(), QStringLiteral("5"));
    pty.writeMaster(all.mid(5).toStdString());
    QTRY_COMPARE(v.rx->text(), QStringLiteral("20"));
    QCOMPARE(v.hex->toPlainText(), QStringLiteral("0001020304050607  08090a0b0c0d0e0f  10111213"));
    QCOMPARE(v.text->toPlainText(), QStringLiteral("........ ........ ...."));
}

void EnhancedToolReceiveTest::captureFileHoldsTextAndIsShownOnClose()
{
    PtyPair pty;
    TerminalWindow w;
    Views v = views(w);
    w.open(pty);
    QString sent;
    for (int line = 0; line < 60; ++line)
        sent += QStringLiteral("line %1\n").arg(line);
    pty.writeMaster(sent.toStdString());
    QTRY_COMPARE(v.rx->text(), QString::number(sent.size()));
    // While open the view shows only the last lines...
    QVERIFY(v.text->document()->blockCount() <= EnhancedTool::OpenTextBlockLimit);
    QVERIFY(v.text->toPlainText().endsWith("line 59\n"));
    QCOMPARE(readLatin1(w.dir() + "/" + w.tool->captureFileName()), sent);
    // ...and all of it once the port is closed.
    w.clickOpenButton();
    QVERIFY(!w.running());
    QCOMPARE(v.text->toPlainText(), sent);

    // The next open starts a fresh capture.
    w.clickOpenButton();
    QVERIFY(w.running());
    QVERIFY(v.text->toPlainText().isEmpty());
    QVERIFY(!QFile::exists(w.dir() + "/" + w.tool->captureFileName()));
    QCOMPARE(v.rx->text(), QStringLiteral("0"));
}

void EnhancedToolReceiveTest::switchingViewsWhileClosedRestoresFromCapture()
{
    PtyPair pty;
    TerminalWindow w;
    Views v = views(w);
    w.open(pty);
    pty.writeMaster("hello\nworld");
    QTRY_COMPARE(v.rx->text(), QStringLiteral("11"));
    w.clickOpenButton();

    clickHex(w);
    QVERIFY(v.hex->isVisible());
    QCOMPARE(v.hex->toPlainText(), QStringLiteral("68656c6c6f0a776f  726c64"));
    QCOMPARE(v.text->toPlainText(), QStringLiteral("hello.wo rld"));
    clickAscii(w);
    QVERIFY(!v.hex->isVisible());
    QCOMPARE(v.text->toPlainText(), QStringLiteral("hello\nworld"));
}

void EnhancedToolReceiveTest::switchingToTextWhileOpenKeepsTheCap()
{
    PtyPair pty;
    TerminalWindow w;
    Views v = views(w);
    clickHex(w);
    w.open(pty);
    std::string data;
    for (int i = 0; data.size() < size_t(receiveview::TextCap) + 5000; ++i)
        data += "chunk" + std::to_string(i) + ";";
    std::thread writer([&] { pty.writeMaster(data); }); // more than the tty holds at once
    QTRY_COMPARE_WITH_TIMEOUT(v.rx->text(), QString::number(data.size()), 20000);
    writer.join();

    clickAscii(w);
    const QString expected = QString::fromStdString(data);
    QCOMPARE(v.text->toPlainText(), expected.right(receiveview::TextCap));
    // Closed, the whole capture is shown.
    w.clickOpenButton();
    QCOMPARE(v.text->toPlainText(), expected);
}

void EnhancedToolReceiveTest::viewsKeepTheirCapsOnAFastLine_data()
{
    QTest::addColumn<bool>("hexMode");
    QTest::addColumn<bool>("withLines");
    QTest::newRow("text, lines") << false << true;
    QTest::newRow("text, one long line") << false << false;
    QTest::newRow("hex") << true << false;
}

void EnhancedToolReceiveTest::viewsKeepTheirCapsOnAFastLine()
{
    QFETCH(bool, hexMode);
    QFETCH(bool, withLines);
    PtyPair pty;
    TerminalWindow w;
    Views v = views(w);
    if (hexMode)
        clickHex(w);
    w.open(pty);

    // The largest view seen after any block, sampled as the views change.
    int maxText = 0, maxHex = 0, maxBlocks = 0;
    connect(v.text, &QTextEdit::textChanged, this, [&] {
        maxText = std::max(maxText, v.text->document()->characterCount());
        maxBlocks = std::max(maxBlocks, v.text->document()->blockCount());
    });
    connect(v.hex, &QTextEdit::textChanged, this,
            [&] { maxHex = std::max(maxHex, v.hex->document()->characterCount()); });

    std::string data;
    for (int i = 0; data.size() < 200000; ++i)
        data += withLines ? "sample line " + std::to_string(i) + "\n" : "payload" + std::to_string(i % 10);
    std::thread writer([&] { pty.writeMaster(data); });
    QTRY_COMPARE_WITH_TIMEOUT(v.rx->text(), QString::number(data.size()), 20000);
    writer.join();

    const int maxRead = 65536; // one poll reads at most this much
    if (withLines)
        QVERIFY2(maxBlocks <= EnhancedTool::OpenTextBlockLimit, qPrintable(QString::number(maxBlocks)));
    if (hexMode) {
        QVERIFY2(maxHex <= 2 * receiveview::HexCapBytes + maxRead * 9 / 4 + 2, qPrintable(QString::number(maxHex)));
        QVERIFY2(maxText <= receiveview::HexCapBytes + maxRead * 9 / 8 + 2, qPrintable(QString::number(maxText)));
    } else {
        QVERIFY2(maxText <= receiveview::TextCap + maxRead + 2, qPrintable(QString::number(maxText)));
    }
    // Nothing is lost: the capture file has every byte, and the closed view shows it all.
    // (Laying out one line of this length takes the text view seconds, so the reload is
    // checked with lines only.)
    QCOMPARE(readLatin1(w.dir() + "/" + w.tool->captureFileName()).size(), int(data.size()));
    if (withLines) {
        w.clickOpenButton();
        QCOMPARE(v.text->toPlainText().size(), int(data.size()));
    }
}

void EnhancedToolReceiveTest::saveWritesTheTextView()
{
    PtyPair pty;
    TerminalWindow w;
    Views v = views(w);
    w.open(pty);
    const std::string sent = "caf\xe9\nline two\n\x80!";
    pty.writeMaster(sent);
    QTRY_COMPARE(v.rx->text(), QString::number(sent.size()));
    const QString path = w.dir() + "/saved.txt";
    QTest::keyClicks(w.child<QLineEdit>("savePathlineEdit"), path);
    QTest::mouseClick(w.child<QPushButton>("saveButton"), Qt::LeftButton);
    QCOMPARE(readLatin1(path), QString::fromLatin1(sent.data(), int(sent.size())));

    // Saving again replaces the content.
    w.clickOpenButton(); // close
    w.clickOpenButton(); // open again: the view starts empty
    pty.writeMaster("new");
    QTRY_COMPARE(v.rx->text(), QStringLiteral("3"));
    QTest::mouseClick(w.child<QPushButton>("saveButton"), Qt::LeftButton);
    QCOMPARE(readLatin1(path), QStringLiteral("new"));
}

void EnhancedToolReceiveTest::saveToBadPathFailsWithMessage()
{
    TerminalWindow w;
    const QString path = w.dir() + "/no/such/folder/saved.txt";
    QTest::keyClicks(w.child<QLineEdit>("savePathlineEdit"), path);
    ModalCatcher catcher;
    QTest::mouseClick(w.child<QPushButton>("saveButton"), Qt::LeftButton);
    QCOMPARE(catcher.messages().size(), 1);
    QCOMPARE(catcher.messages().at(0).title, QStringLiteral("Error"));
    QCOMPARE(catcher.messages().at(0).text, "Invaild path: " + path);
}

KORU_WIDGET_TEST_MAIN(EnhancedToolReceiveTest)
#include "enhancedtool_receive_test.moc"
