// The main window: title, sizes, icon, the two tabs sharing one page stack, and the close
// signal that reaches the terminal.
#include "mainwindow.h"
#include "portenumeration.h"
#include "settingswnd.h"
#include "terminal/enhancedtool.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QStackedLayout>
#include <QStatusBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>

#include <memory>

class MainWindowTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<MainWindow> window;
    QTabWidget *tabs = nullptr;
    QWidget *testTab = nullptr;
    QWidget *transceiverTab = nullptr;

private slots:
    void initTestCase()
    {
        // Two ports of the test's own, so nothing depends on the machine's serial devices.
        setSerialPortSource([] {
            SerialPortDescription a, b;
            a.portName = QStringLiteral("COM1");
            b.portName = QStringLiteral("COM2");
            return QList<SerialPortDescription>{a, b};
        });
    }
    void cleanupTestCase() { setSerialPortSource(nullptr); }

    void init()
    {
        window = std::make_unique<MainWindow>();
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        tabs = window->findChild<QTabWidget *>(QStringLiteral("mainTabWidget"));
        testTab = window->findChild<QWidget *>(QStringLiteral("testTab"));
        transceiverTab = window->findChild<QWidget *>(QStringLiteral("transceiverTab"));
        QVERIFY(tabs && testTab && transceiverTab);
    }
    void cleanup() { window.reset(); }

    void titleSizesAndIcon()
    {
        QCOMPARE(window->windowTitle(), QStringLiteral("KORU Tester (1.0.0.0)"));
        QCOMPARE(window->size(), QSize(860, 600));
        QCOMPARE(window->minimumSize(), QSize(800, 600));
        window->resize(640, 480);
        QCOMPARE(window->size(), QSize(800, 600));
        window->resize(1000, 700);
        QCOMPARE(window->size(), QSize(1000, 700));
        QVERIFY(!window->windowIcon().isNull());
        QVERIFY(!window->windowIcon().availableSizes().isEmpty());
        QCOMPARE(tabs->count(), 2);
        QCOMPARE(tabs->tabText(0), QStringLiteral("Test"));
        QCOMPARE(tabs->tabText(1), QStringLiteral("Transceiver"));
        QCOMPARE(tabs->currentIndex(), 0);
        QVERIFY(window->statusBar());
        QVERIFY(window->statusBar()->currentMessage().isEmpty());
    }

    void formLayout()
    {
        QCOMPARE(window->objectName(), QStringLiteral("MainWindow"));
        QWidget *central = window->centralWidget();
        QVERIFY(central);
        QCOMPARE(central->objectName(), QStringLiteral("centralWidget"));
        auto *grid = qobject_cast<QGridLayout *>(central->layout());
        QVERIFY(grid);
        QCOMPARE(grid->objectName(), QStringLiteral("gridLayout"));
        QCOMPARE(grid->spacing(), 6);
        QCOMPARE(grid->contentsMargins(), QMargins(11, 11, 11, 11));
        const int at = grid->indexOf(tabs);
        QVERIFY(at >= 0);
        int row = -1, column = -1, rows = 0, columns = 0;
        grid->getItemPosition(at, &row, &column, &rows, &columns);
        QCOMPARE(QList<int>({row, column, rows, columns}), QList<int>({0, 0, 1, 1}));
        QCOMPARE(tabs->widget(0), testTab);
        QCOMPARE(tabs->widget(1), transceiverTab);
        QCOMPARE(window->statusBar()->objectName(), QStringLiteral("statusBar"));
        // The console is the window's child, and the stack holds it as page 0.
        auto *stack = qobject_cast<QStackedLayout *>(testTab->layout());
        QVERIFY(stack);
        QCOMPARE(stack->count(), 2);
        QCOMPARE(stack->widget(0), static_cast<QWidget *>(window->testConsole()));
        QCOMPARE(stack->widget(1), static_cast<QWidget *>(window->terminalTool()));
        QCOMPARE(stack->currentIndex(), 0);
    }

    void consoleFillsThePortList()
    {
        QCOMPARE(window->portConfigures()->size(), 2);
    }

    void tabsShareOnePageStackAndKeepState()
    {
        SettingsWnd *console = window->testConsole();
        EnhancedTool *terminal = window->terminalTool();
        QVERIFY(console->isVisible());
        QVERIFY(!terminal->isVisible());
        QCOMPARE(console->parentWidget(), testTab);
        auto *stack = qobject_cast<QStackedLayout *>(testTab->layout());
        QVERIFY(stack);

        auto *count = console->findChild<QLineEdit *>(QStringLiteral("SendTimesCountlineEdit"));
        auto *savePath = terminal->findChild<QLineEdit *>(QStringLiteral("savePathlineEdit"));
        QVERIFY(count && savePath);
        count->setText(QStringLiteral("77"));
        savePath->setText(QStringLiteral("capture.txt"));

        QTest::mouseClick(tabs->tabBar(), Qt::LeftButton, {}, tabs->tabBar()->tabRect(1).center());
        QCOMPARE(tabs->currentIndex(), 1);
        QCOMPARE(transceiverTab->layout(), stack);
        QVERIFY(!testTab->layout());
        QCOMPARE(terminal->parentWidget(), transceiverTab);
        QCOMPARE(console->parentWidget(), transceiverTab);
        QTRY_VERIFY(terminal->isVisible());
        QVERIFY(!console->isVisible());

        // The console's load monitor keeps sampling while it is hidden.
        auto *memory = console->findChild<QLabel *>(QStringLiteral("lb_mem"));
        QVERIFY(memory);
        memory->setText(QStringLiteral("hidden"));
        QTRY_VERIFY_WITH_TIMEOUT(memory->text().endsWith(QLatin1String(" KBytes")), 10000);

        QTest::mouseClick(tabs->tabBar(), Qt::LeftButton, {}, tabs->tabBar()->tabRect(0).center());
        QCOMPARE(tabs->currentIndex(), 0);
        QCOMPARE(testTab->layout(), stack);
        QCOMPARE(console->parentWidget(), testTab);
        QTRY_VERIFY(console->isVisible());
        QVERIFY(!terminal->isVisible());
        QCOMPARE(count->text(), QStringLiteral("77"));
        QCOMPARE(savePath->text(), QStringLiteral("capture.txt"));
        QCOMPARE(window->testConsole(), console);
        QCOMPARE(window->terminalTool(), terminal);
    }

    void selectingTheSameTabAgainChangesNothing()
    {
        QSignalSpy changed(tabs, &QTabWidget::currentChanged);
        QTest::mouseClick(tabs->tabBar(), Qt::LeftButton, {}, tabs->tabBar()->tabRect(0).center());
        QCOMPARE(changed.count(), 0);
        QVERIFY(window->testConsole()->isVisible());
        QCOMPARE(window->testConsole()->parentWidget(), testTab);
    }

    void closingSignalsTheTerminalOnce()
    {
        QSignalSpy closing(window.get(), &MainWindow::closeEventSignal);
        // closeHandle() tells the terminal's port controller to close; it must have run, once,
        // while the window was still on screen.
        QList<bool> visibleAtClose;
        connect(window->terminalTool(), &EnhancedTool::closeSerialCtl, this,
                [&] { visibleAtClose << window->isVisible(); });
        QVERIFY(window->close());
        QCOMPARE(visibleAtClose, QList<bool>{true});
        QCOMPARE(closing.count(), 1);
        QVERIFY(!window->isVisible());
        // Exactly one connection from the signal to the terminal's closeHandle().
        QVERIFY(QObject::disconnect(window.get(), SIGNAL(closeEventSignal()), window->terminalTool(),
                                    SLOT(closeHandle())));
        QVERIFY(!QObject::disconnect(window.get(), SIGNAL(closeEventSignal()), window->terminalTool(),
                                     SLOT(closeHandle())));
    }
};

QTEST_MAIN(MainWindowTest)
#include "mainwindow_test.moc"
