// File transfer from the terminal window: the file's bytes reach the far end unchanged and in
// paced chunks, progress is shown, a transfer can be stopped, and bad requests are refused
// with their messages.
#include "terminal_window_fixture.h"

#include "enhanceserialctl.h"
#include "enhanceserialsend.h"

#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QProgressBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTextEdit>

#include <atomic>

using koru::test::ModalCatcher;
using koru::test::PtyPair;
using koru::test::readMasterWhileProcessing;
using koru::test::TerminalWindow;

namespace {
QString writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

QByteArray pattern(int size)
{
    QByteArray data(size, '\0');
    for (int i = 0; i < size; ++i)
        data[i] = char('A' + i % 26);
    return data;
}

void chooseBaud(TerminalWindow &w, const QString &rate)
{
    koru::test::typeIntoComboBox(w.child<QComboBox>("BaudcomboBox"), rate);
}

// A transfer is under way: the page cannot change and no other file start, but the progress
// stays readable and Cancel is at hand.
bool transferring(TerminalWindow &w)
{
    return !w.child<QTabWidget>("tabWidget")->tabBar()->isEnabled() && w.child<QPushButton>("cancelSendButton")->isEnabled()
           && !w.child<QPushButton>("SendFilepushButton")->isEnabled() && w.child<QTextEdit>("fileTransTextEdit")->isEnabled();
}

bool idle(TerminalWindow &w)
{
    return w.child<QTabWidget>("tabWidget")->isEnabled() && w.child<QTabWidget>("tabWidget")->tabBar()->isEnabled()
           && !w.child<QPushButton>("cancelSendButton")->isEnabled() && w.child<QPushButton>("SendFilepushButton")->isEnabled();
}

// Opens the port with XON/XOFF and has the far end hold the line with XOFF. The tty takes its
// input in order, so once the byte after it has arrived (alone: the XOFF is no data) the line
// is held.
void openWithLineHeld(TerminalWindow &w, PtyPair &pty)
{
    auto *flow = w.child<QComboBox>("FlowControlcomboBox");
    flow->setCurrentIndex(flow->findText(QStringLiteral("XON/XOFF")));
    w.open(pty);
    pty.writeMaster("\x13m");
    QTRY_COMPARE(w.child<QLabel>("RxCountLabel")->text(), QStringLiteral("1"));
}

void sendFile(TerminalWindow &w, const QString &path)
{
    auto *edit = w.child<QLineEdit>("FilePathLineEdit");
    edit->clear();
    QTest::keyClicks(edit, path);
    QTest::mouseClick(w.child<QPushButton>("SendFilepushButton"), Qt::LeftButton);
}
} // namespace

class EnhancedToolFileTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }
    void fileOf1022BytesGoesOutWithProgress();
    void binaryFileArrivesUnchanged();
    void closingDuringTransferStopsItBeforeTheNextChunk();
    void refusedRequests_data();
    void refusedRequests();
    void emptyFileIsRefusedWithAMessage();
    void cancelEndsTheTransferAndKeepsThePortOpen();
    void cancelEndsAChunkHeldByFlowControl();
    void cancelEndsAHeldChunkBegunAfterTheFirstAbort();
    void chosenFileIsPreviewed();
};

void EnhancedToolFileTest::fileOf1022BytesGoesOutWithProgress()
{
    PtyPair pty;
    TerminalWindow w;
    chooseBaud(w, "115200");
    w.open(pty);
    QVERIFY(w.running());
    const QByteArray data = pattern(1022);
    const QString path = writeFile(w.dir() + "/out.bin", data);

    QStringList progress; // each state of the transfer view
    auto *view = w.child<QTextEdit>("fileTransTextEdit");
    connect(view, &QTextEdit::textChanged, this, [&] { progress << view->toPlainText(); });
    sendFile(w, path);
    QVERIFY(transferring(w));
    const std::string got = readMasterWhileProcessing(pty.masterFd(), size_t(data.size()), 10000);
    QCOMPARE(QByteArray::fromStdString(got), data);
    QTRY_VERIFY(idle(w));
    QCOMPARE(w.child<QLabel>("fileTrTxCountLabel")->text(), QStringLiteral("1022"));
    QCOMPARE(w.child<QProgressBar>("fileProgressBar")->value(), 100);

    const QString head = "File name: " + path + "\nFile size: 1022 Byte(s)\n\n";
    QVERIFY(progress.contains(head));
    QVERIFY(progress.contains(head + "Sent Length: 511 Byte(s)\nPercentage progress: 50.00%\n"));
    QCOMPARE(view->toPlainText(), head + "Sent Length: 1022 Byte(s)\nPercentage progress: 100.00%\n");

    // Changing the page starts afresh: counts back to 0, path and transfer view cleared.
    w.child<QTabWidget>("tabWidget")->setCurrentIndex(1);
    QCOMPARE(w.child<QLabel>("fileTrTxCountLabel")->text(), QStringLiteral("0"));
    QCOMPARE(w.child<QLabel>("ttyTxCountLabel")->text(), QStringLiteral("0"));
    QVERIFY(w.child<QLineEdit>("FilePathLineEdit")->text().isEmpty());
    QVERIFY(view->toPlainText().isEmpty());
}

void EnhancedToolFileTest::binaryFileArrivesUnchanged()
{
    PtyPair pty;
    TerminalWindow w;
    chooseBaud(w, "921600");
    w.open(pty);
    QByteArray data("line one\r\nline two\r\n\0zero\r", 26);
    for (int b = 0x80; b <= 0xFF; ++b)
        data += char(b);
    data += QByteArray("\r\n\0\0end", 7);
    for (int i = 0; i < 700; ++i) // spread over more than one chunk
        data += char(i & 0xFF);
    const QString path = writeFile(w.dir() + "/binary.dat", data);

    sendFile(w, path);
    const std::string got = readMasterWhileProcessing(pty.masterFd(), size_t(data.size()), 10000);
    QCOMPARE(got.size(), size_t(data.size()));
    QVERIFY(QByteArray::fromStdString(got) == data);
    QTRY_COMPARE(w.child<QLabel>("fileTrTxCountLabel")->text(), QString::number(data.size()));
    QVERIFY(w.child<QTextEdit>("fileTransTextEdit")->toPlainText().contains(
        QStringLiteral("File size: %1 Byte(s)").arg(data.size())));
}

void EnhancedToolFileTest::closingDuringTransferStopsItBeforeTheNextChunk()
{
    PtyPair pty;
    TerminalWindow w;
    chooseBaud(w, "300"); // 15 s between chunks
    w.open(pty);
    const QByteArray data = pattern(2000);
    sendFile(w, writeFile(w.dir() + "/slow.bin", data));
    QCOMPARE(QByteArray::fromStdString(readMasterWhileProcessing(pty.masterFd(), 511, 10000)), data.left(511));
    QVERIFY(transferring(w));

    w.clickOpenButton(); // Close, in the pause before the second chunk
    QVERIFY(!w.running());
    QVERIFY(idle(w)); // the end mark came
    // The workers have ended with the close: nothing more can be on its way.
    QCOMPARE(QByteArray::fromStdString(pty.readMaster(1, 0)), QByteArray());
    QCOMPARE(w.child<QLabel>("fileTrTxCountLabel")->text(), QStringLiteral("511"));

    // The next session sends a file from its start.
    w.clickOpenButton();
    QVERIFY(w.running());
    const QByteArray small = pattern(100);
    sendFile(w, writeFile(w.dir() + "/small.bin", small));
    QCOMPARE(QByteArray::fromStdString(readMasterWhileProcessing(pty.masterFd(), 100, 10000)), small);
    QTRY_VERIFY(idle(w));
}

void EnhancedToolFileTest::refusedRequests_data()
{
    QTest::addColumn<bool>("open");
    QTest::addColumn<QString>("path"); // "%d" stands for the scratch folder
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    QTest::newRow("no device opened") << false << "%d/a.txt" << "No device opened" << "Please open a device first.";
    QTest::newRow("empty path") << true << "" << "Error" << "Invalid path.";
    QTest::newRow("missing file") << true << "%d/missing.txt" << "Error" << "Could not open file: %d/missing.txt";
}

void EnhancedToolFileTest::refusedRequests()
{
    QFETCH(bool, open);
    QFETCH(QString, path);
    QFETCH(QString, title);
    QFETCH(QString, text);
    PtyPair pty;
    TerminalWindow w;
    writeFile(w.dir() + "/a.txt", "abc");
    path.replace("%d", w.dir());
    text.replace("%d", w.dir());
    if (open)
        w.open(pty);
    ModalCatcher catcher;
    sendFile(w, path);
    QCOMPARE(catcher.messages().size(), 1);
    QCOMPARE(catcher.messages().at(0).title, title);
    QCOMPARE(catcher.messages().at(0).text, text);
    QVERIFY(w.child<QTabWidget>("tabWidget")->isEnabled());
    QCOMPARE(QByteArray::fromStdString(pty.readMaster(1, 100)), QByteArray());
}

void EnhancedToolFileTest::emptyFileIsRefusedWithAMessage()
{
    // Nothing to send: said so, and the window stays usable (no end mark would ever come).
    PtyPair pty;
    TerminalWindow w;
    w.open(pty);
    ModalCatcher catcher;
    sendFile(w, writeFile(w.dir() + "/empty.bin", QByteArray()));
    QCOMPARE(catcher.messages().size(), 1);
    QCOMPARE(catcher.messages().at(0).title, QStringLiteral("Info"));
    QCOMPARE(catcher.messages().at(0).text, QStringLiteral("Empty file."));
    QVERIFY(idle(w));
    QVERIFY(w.running());
}

void EnhancedToolFileTest::cancelEndsTheTransferAndKeepsThePortOpen()
{
    PtyPair pty;
    TerminalWindow w;
    chooseBaud(w, "300"); // 15 s between chunks
    w.open(pty);
    const QByteArray data = pattern(2000);
    sendFile(w, writeFile(w.dir() + "/slow.bin", data));
    QCOMPARE(QByteArray::fromStdString(readMasterWhileProcessing(pty.masterFd(), 511, 10000)), data.left(511));
    QTRY_COMPARE(w.child<QProgressBar>("fileProgressBar")->value(), 25); // 511 of 2000
    QTest::mouseClick(w.child<QPushButton>("cancelSendButton"), Qt::LeftButton);
    QTRY_VERIFY(idle(w));
    QVERIFY(w.running()); // the port stays open
    QVERIFY(w.child<QTextEdit>("fileTransTextEdit")->toPlainText().contains(QStringLiteral("Stopped: 511 of 2000 bytes sent.")));
    QCOMPARE(QByteArray::fromStdString(pty.readMaster(1, 200)), QByteArray()); // nothing more went
    // And it still receives.
    pty.writeMaster("still here");
    QTRY_COMPARE(w.child<QLabel>("RxCountLabel")->text(), QStringLiteral("10"));
}

void EnhancedToolFileTest::cancelEndsAChunkHeldByFlowControl()
{
    PtyPair pty;
    TerminalWindow w;
    openWithLineHeld(w, pty);
    QVERIFY(!QTest::currentTestFailed());
    sendFile(w, writeFile(w.dir() + "/held.bin", pattern(600)));
    QVERIFY(transferring(w));
    QTest::qWait(200); // the first chunk's write is held
    QTest::mouseClick(w.child<QPushButton>("cancelSendButton"), Qt::LeftButton);
    // Not the write's 100 s limit: the held chunk is aborted.
    QTRY_VERIFY_WITH_TIMEOUT(idle(w), 10000);
    QVERIFY(w.running());
}

void EnhancedToolFileTest::cancelEndsAHeldChunkBegunAfterTheFirstAbort()
{
    PtyPair pty;
    TerminalWindow w;
    openWithLineHeld(w, pty);
    QVERIFY(!QTest::currentTestFailed());

    // The worker passes its stop check just before Cancel sets the flag, and is descheduled
    // until the held first chunk has been aborted: the pause after that chunk stands for it by
    // clearing the flag, so the last chunk's held write begins only after that abort.
    QelSerial *port = w.tool->serialController()->port();
    EnhanceSerialSend *sender = w.tool->serialController()->sendWorkerObject();
    std::atomic_bool passedStopCheck{false};
    sender->setPauseFunction([sender, &passedStopCheck](qint32, const std::atomic_bool &) {
        sender->setStopFlag(false);
        passedStopCheck = true;
    });
    sendFile(w, writeFile(w.dir() + "/held.bin", pattern(600))); // 511 + 89
    QTRY_VERIFY(port->writeInProgress());
    QTest::mouseClick(w.child<QPushButton>("cancelSendButton"), Qt::LeftButton);
    QTRY_VERIFY(passedStopCheck);
    // Not the write's 100 s limit: Cancel keeps aborting held writes until the job has ended.
    QTRY_VERIFY_WITH_TIMEOUT(idle(w), 10000);
    QVERIFY(w.running());
    // The line held both chunks: none of them was handed over, and none goes out later.
    QVERIFY(w.child<QTextEdit>("fileTransTextEdit")->toPlainText().contains(QStringLiteral("Stopped: 0 of 600 bytes sent.")));
    QCOMPARE(w.child<QLabel>("fileTrTxCountLabel")->text(), QStringLiteral("0"));
    pty.writeMaster("\x11"); // XON
    QCOMPARE(QByteArray::fromStdString(pty.readMaster(1, 300)), QByteArray());

    // The aborts ended with the cancelled job: the next transfer goes out whole.
    sender->setPauseFunction(nullptr);
    const QByteArray data = pattern(600);
    sendFile(w, writeFile(w.dir() + "/next.bin", data));
    QCOMPARE(QByteArray::fromStdString(readMasterWhileProcessing(pty.masterFd(), size_t(data.size()), 10000)), data);
    QTRY_VERIFY(idle(w));
    QCOMPARE(w.child<QLabel>("fileTrTxCountLabel")->text(), QStringLiteral("600"));
}

void EnhancedToolFileTest::chosenFileIsPreviewed()
{
    TerminalWindow w;
    QByteArray data;
    for (int i = 0; i < 40; ++i)
        data += QByteArray("0123456789abcdefghijklmnopqrstuvwxyz-preview-line\n");
    const QString path = writeFile(w.dir() + "/preview.txt", data);

    ModalCatcher catcher([&](QDialog *dialog) {
        auto *fileDialog = qobject_cast<QFileDialog *>(dialog);
        QVERIFY(fileDialog);
        fileDialog->selectFile(path);
        QMetaObject::invokeMethod(fileDialog, "accept");
    });
    QTest::mouseClick(w.child<QPushButton>("filePathpushButton"), Qt::LeftButton);
    QCOMPARE(w.child<QLineEdit>("FilePathLineEdit")->text(), path);
    const QString dashes(55, '-');
    const QString expected = "File size: 2,000 Byte(s)\nPlease preview 1024 bytes\n" + dashes + " split line " +
                             dashes + "\n" + QString::fromLatin1(data.left(1024));
    QCOMPARE(w.child<QTextEdit>("fileTransTextEdit")->toPlainText(), expected);
}

KORU_WIDGET_TEST_MAIN(EnhancedToolFileTest)
#include "enhancedtool_file_test.moc"
