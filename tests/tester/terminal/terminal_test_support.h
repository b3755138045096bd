// Helpers for the terminal's widget tests: answering the window's message boxes and dialogs
// the way a user would, and putting a port name into the port box by typing it.
#pragma once

#include <QApplication>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

class QComboBox;
class QDialog;

namespace koru::test {

struct ShownMessage {
    QString title;
    QString text;
};

// While alive, closes every modal message box shown by the code under test and records its
// title and text. Other modal dialogs are passed to `onDialog` (or rejected when unset).
class ModalCatcher : public QObject
{
    Q_OBJECT

public:
    explicit ModalCatcher(std::function<void(QDialog *)> onDialog = {});
    ~ModalCatcher() override;

    const QList<ShownMessage> &messages() const { return shown; }
    void clear() { shown.clear(); }

private:
    void poll();

    QTimer timer;
    QList<ShownMessage> shown;
    std::function<void(QDialog *)> dialogHandler;
};

// Selects the box's text and types `text` in its line edit, as a user does.
void typeIntoComboBox(QComboBox *box, const QString &text);

// Bytes written to the pty's master side so far are read until `count` arrive, while the
// GUI's events keep being processed (replies travel through queued signals).
std::string readMasterWhileProcessing(int masterFd, size_t count, int timeoutMs);

// Qt's offscreen platform never deletes its screens at exit. Keeping them reachable from a
// global lets the leak checker report only the leaks of the code under test.
void keepPlatformScreensReachable();

} // namespace koru::test

// QTEST_MAIN for the terminal's widget tests.
#define KORU_WIDGET_TEST_MAIN(TestClass)                                                        \
    int main(int argc, char *argv[])                                                            \
    {                                                                                           \
        QApplication app(argc, argv);                                                           \
        koru::test::keepPlatformScreensReachable();                                             \
        TestClass tc;                                                                           \
        QTEST_SET_MAIN_SOURCE_PATH                                                              \
        return QTest::qExec(&tc, argc, argv);                                                   \
    }
