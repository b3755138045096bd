// The console's port tree, setting combos and result rows, driven as a user drives them.
#include "console_fixture.h"

#include "cardmodelname.h"
#include "mainwindow.h"
#include "portconfigure.h"
#include "resultrowdelegate.h"
#include "settingswnd.h"

#include "pty_pair.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTreeWidget>
#include <QStyleOptionComboBox>

#include <memory>

using namespace consoletest;

class ConsolePortsTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<FakePorts> ports;
    std::unique_ptr<MainWindow> window;
    QTreeWidget *idTree = nullptr;
    QTreeWidget *results = nullptr;

    void open(QList<SerialPortDescription> list)
    {
        window.reset();
        ports = std::make_unique<FakePorts>(std::move(list));
        window = std::make_unique<MainWindow>();
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        idTree = window->testConsole()->findChild<QTreeWidget *>(QStringLiteral("tr_comID"));
        results = window->testConsole()->findChild<QTreeWidget *>(QStringLiteral("tr_perResult"));
        QVERIFY(idTree && results);
    }

    QComboBox *combo(const char *name) const
    {
        return window->testConsole()->findChild<QComboBox *>(QLatin1String(name));
    }

    PortConfigure *config(const QString &name) const
    {
        for (PortConfigure *c : *window->portConfigures()) {
            if (c->name == name)
                return c;
        }
        return nullptr;
    }

    void openFourPlainPorts()
    {
        open({plainPort("COM2"), plainPort("COM10"), plainPort("COM3"), plainPort("COM1")});
    }

    static void choose(QComboBox *box, const QString &text) { QVERIFY2(chooseText(box, text), qPrintable(text)); }

private slots:
    void cleanup()
    {
        window.reset();
        ports.reset();
    }

    void loadMonitorShowsItsAverages()
    {
        open({plainPort("COM1")});
        auto *cpu = window->testConsole()->findChild<QLabel *>(QStringLiteral("lb_cpu"));
        auto *memory = window->testConsole()->findChild<QLabel *>(QStringLiteral("lb_mem"));
        QCOMPARE(cpu->text(), QStringLiteral("0%"));
        QCOMPARE(memory->text(), QStringLiteral("0 KBytes"));
        const QRegularExpression percent(QStringLiteral("^\\d+\\.\\d\\d%$"));
        const QRegularExpression kbytes(QStringLiteral("^([1-9]\\d*) KBytes$"));
        QTRY_VERIFY_WITH_TIMEOUT(percent.match(cpu->text()).hasMatch(), 10000);
        const QRegularExpressionMatch m = kbytes.match(memory->text());
        QVERIFY2(m.hasMatch(), qPrintable(memory->text()));
        QVERIFY(m.captured(1).toLongLong() > 1024); // a Qt program holds more than a megabyte
    }

    void cardModelNames_data()
    {
        QTest::addColumn<uint>("code");
        QTest::addColumn<QString>("name");
        // Every row of the type-code table, in its order, and the extra model.
        const QList<QPair<uint, const char *>> rows = {
            {0x0D, "PCIE-T220"}, {0x0E, "PCIE-T210"}, {0x0B, "PCIE-T320"}, {0x0C, "PCIE-T310"},
            {0x09, "PCIE-T420"}, {0x0A, "PCIE-T410"}, {0x14, "PORT-CARD"}, {0x15, "PORT-CARD"},
            {0x16, "PORT-CARD"}, {0x1F, "PCM-T520I"}, {0x18, "PCI-T210"},  {0x19, "PCI-T220"},
            {0x1A, "PCI-T310"},  {0x1B, "PCI-T320"},  {0x1C, "PCI-T410"},  {0x1D, "PCI-T420"},
            {0x60, "RS232-CARD"}};
        for (const auto &r : rows)
            QTest::newRow(qPrintable(QStringLiteral("0x%1").arg(r.first, 2, 16, QLatin1Char('0')))) << r.first << r.second;
        QTest::newRow("not in table") << 0x10u << "Unknown";
        QTest::newRow("end mark") << 0xFFFFu << "Unknown";
        QTest::newRow("zero") << 0x0u << "Unknown";
    }
    void cardModelNames()
    {
        QFETCH(uint, code);
        QFETCH(QString, name);
        QCOMPARE(cardModelDisplayName(code), name);
    }

    void discoveryLabelsAndSorting()
    {
        open({plainPort("COM2", "Communications Port"),
              cardPort("COM7", "KORU Serial Port 3 (COM7)", 0x0D),
              cardPort("COM10", "Multi Port 1", 0x10),
              cardPort("COM4", "Port at the start", 0x0D),
              cardPort("COM5", "Other Port 2", 0x0D, 0x8086),
              cardPort("COM6", "KORU Serial port 1", 0x0D)});
        QCOMPARE(topLevelTexts(idTree), (QStringList{"COM10, Unknown Port 1", "COM2", "COM4", "COM5",
                                                     "COM6", "COM7, PCIE-T220 Port 3 (COM7)"}));
        QCOMPARE(idTree->headerItem()->text(0), QStringLiteral("Port selection: (0 port)"));
        QCOMPARE(window->portConfigures()->size(), 6);
        for (int i = 0; i < idTree->topLevelItemCount(); ++i) {
            QTreeWidgetItem *item = idTree->topLevelItem(i);
            QCOMPARE(item->checkState(0), Qt::Unchecked);
            QVERIFY(item->flags() & Qt::ItemIsUserCheckable);
        }
        QCOMPARE(idTree->selectionMode(), QAbstractItemView::ExtendedSelection);
        const PortConfigure *fresh = config("COM7");
        QVERIFY(fresh);
        QCOMPARE(fresh->baudRate, 9600);
        QCOMPARE(fresh->dataBits, 8);
        QCOMPARE(fresh->parity, 0);
        QCOMPARE(fresh->stopBits, 1);
        QCOMPARE(fresh->flowControl, 0);
        QCOMPARE(fresh->runMode, int(SettingsWnd::FullTxRx));
    }

    void formCells_data()
    {
        QTest::addColumn<QString>("layout");
        QTest::addColumn<QString>("widget");
        QTest::addColumn<QList<int>>("cell"); // row, column, rows, columns
        const auto add = [](const char *layout, const char *widget, QList<int> cell) {
            QTest::newRow(widget) << QString::fromLatin1(layout) << QString::fromLatin1(widget) << cell;
        };
        add("gridLayout", "settingGroupBox", {0, 0, 3, 1});
        add("gridLayout", "testPatternGroupBox", {0, 1, 1, 4});
        // The result rows take the whole width under the pattern; the status frame sits below
        // them, beside Start and Stop.
        add("gridLayout", "tr_perResult", {1, 1, 1, 4});
        add("gridLayout", "frame", {2, 1, 1, 1});
        add("gridLayout", "startPushButton", {2, 3, 1, 1});
        add("gridLayout", "stopPushButton", {2, 4, 1, 1});
        add("gridLayout", "pt_log", {3, 0, 1, 5});
        add("gridLayout_2", "testHexTextEdit", {0, 0, 1, 3});
        add("gridLayout_2", "testDataTextEdit", {0, 3, 1, 2});
        add("gridLayout_2", "patternGroupBox", {1, 1, 1, 2});
        add("gridLayout_2", "cycleGroupBox", {1, 4, 1, 1});
        add("gridLayout_3", "tr_comID", {0, 0, 1, 3});
        add("gridLayout_3", "runModelabel", {1, 0, 1, 2});
        add("gridLayout_3", "pb_addID", {1, 2, 1, 1});
        add("gridLayout_3", "portSettingLabel", {3, 0, 1, 2});
        add("gridLayout_3", "label_baudrate", {4, 0, 1, 1});
        add("gridLayout_3", "cb_baudrate", {4, 1, 1, 2});
        add("gridLayout_3", "cb_databits", {5, 1, 1, 2});
        add("gridLayout_3", "cb_parity", {6, 1, 1, 2});
        add("gridLayout_3", "cb_stopbits", {7, 1, 1, 2});
        add("gridLayout_3", "label_flowcontrol", {8, 0, 1, 1});
        add("gridLayout_3", "cb_flowcontorl", {8, 1, 1, 2});
        add("gridLayout_3", "label_runmode", {9, 0, 1, 1});
        add("gridLayout_3", "cb_runmode", {9, 1, 1, 2});
    }
    void formCells()
    {
        QFETCH(QString, layout);
        QFETCH(QString, widget);
        QFETCH(QList<int>, cell);
        open({plainPort("COM1")});
        auto *grid = window->testConsole()->findChild<QGridLayout *>(layout);
        auto *w = window->testConsole()->findChild<QWidget *>(widget);
        QVERIFY(grid && w);
        const int at = grid->indexOf(w);
        QVERIFY2(at >= 0, "not in this layout");
        int row = -1, column = -1, rows = 0, columns = 0;
        grid->getItemPosition(at, &row, &column, &rows, &columns);
        QCOMPARE(QList<int>({row, column, rows, columns}), cell);
    }

    void formSizesAndTexts()
    {
        open({plainPort("COM1")});
        SettingsWnd *console = window->testConsole();
        QCOMPARE(console->windowTitle(), QStringLiteral("Form"));
        QCOMPARE(console->minimumWidth(), 100);
        const auto widget = [console](const char *name) {
            return console->findChild<QWidget *>(QLatin1String(name));
        };
        // Of one width, wide enough for the longest run mode (at least 250).
        QVERIFY(widget("settingGroupBox")->minimumWidth() >= 250);
        QCOMPARE(widget("settingGroupBox")->maximumWidth(), widget("settingGroupBox")->minimumWidth());
        QCOMPARE(widget("settingGroupBox")->minimumHeight(), 425);
        QCOMPARE(widget("testPatternGroupBox")->minimumSize(), QSize(530, 230));
        QCOMPARE(widget("tr_perResult")->minimumSize(), QSize(165, 35));
        QCOMPARE(widget("frame")->minimumHeight(), 35);
        QCOMPARE(widget("frame")->maximumSize(), QSize(400, 200));
        QCOMPARE(widget("patternGroupBox")->minimumSize(), QSize(295, 75));
        QCOMPARE(widget("patternGroupBox")->maximumSize(), QSize(295, 75));
        QCOMPARE(widget("cycleGroupBox")->minimumWidth(), 150);
        QCOMPARE(widget("cycleGroupBox")->maximumWidth(), 150);
        QVERIFY(console->findChild<QPlainTextEdit *>(QStringLiteral("pt_log"))->isReadOnly());
        QCOMPARE(console->findChild<QPlainTextEdit *>(QStringLiteral("pt_log"))->maximumBlockCount(), 2000);

        // Captions as they stand (the two blanks of "Stop  Time:" included).
        const QList<QPair<const char *, const char *>> captions = {
            {"lb_cpuUsage", "CPU loading:"}, {"lb_memUsage", "Memory usage:"}, {"lb_startTime", "Start Time:"},
            {"lb_stopTime", "Stop  Time:"},  {"lb_cpu", "0%"},                {"lb_mem", "0 KBytes"},
            {"lb_start", ""},                {"lb_stop", ""},                 {"runModelabel", ""},
            {"portSettingLabel", "Port setting:"}, {"label_baudrate", "Baud Rate"}, {"label_databits", "Data Bits"},
            {"label_parity", "Parity"},      {"label_stopbits", "Stop Bits"}, {"label_flowcontrol", "Flow Control"},
            {"label_runmode", "Run Mode"},   {"cyclicTimesLabel", "times"}};
        for (const auto &c : captions) {
            auto *label = console->findChild<QLabel *>(QLatin1String(c.first));
            QVERIFY2(label, c.first);
            QCOMPARE(label->text(), QString::fromLatin1(c.second));
        }
        const QList<QPair<const char *, const char *>> buttons = {
            {"startPushButton", "Start"}, {"stopPushButton", "Stop"}, {"pb_addID", "Add ID"},
            {"saveMsgCheckBox", "Save message to file"}, {"ck_savelog", "Save message to file"},
            {"stopCheckBox", "Stop at any error"}, {"increPatternRadioButton", "Increment, 00, 01, 02, ..., Count:"},
            {"SpecPatternRadioButton", "Specific binary code:"}, {"filePatternRadioButton", ""},
            {"filePatternPushButton", "..."}, {"cyclicRadioButton", "Cyclic run"}, {"cyclicTimesRadioButton", ""}};
        for (const auto &b : buttons) {
            auto *button = console->findChild<QAbstractButton *>(QLatin1String(b.first));
            QVERIFY2(button, b.first);
            QCOMPARE(button->text(), QString::fromLatin1(b.second));
        }
        for (const auto &g : QList<QPair<const char *, const char *>>{{"settingGroupBox", "Setting"},
                                                                       {"testPatternGroupBox", "Test pattern"},
                                                                       {"patternGroupBox", "Pattern"},
                                                                       {"cycleGroupBox", "Cycles"}})
            QCOMPARE(console->findChild<QGroupBox *>(QLatin1String(g.first))->title(), QString::fromLatin1(g.second));
        QVERIFY(console->findChild<QCheckBox *>(QStringLiteral("stopCheckBox"))->isChecked());
        QVERIFY(!console->findChild<QCheckBox *>(QStringLiteral("ck_savelog"))->isChecked());
        QVERIFY(!console->findChild<QCheckBox *>(QStringLiteral("saveMsgCheckBox"))->isVisible());
        QVERIFY(console->findChild<QPushButton *>(QStringLiteral("stopPushButton"))->isEnabled());
    }

    void rescanFollowsThePortList()
    {
        QList<SerialPortDescription> list{plainPort("COM1"), plainPort("COM2"), plainPort("COM3")};
        window.reset();
        ports = std::make_unique<FakePorts>(&list);
        window = std::make_unique<MainWindow>();
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        idTree = window->testConsole()->findChild<QTreeWidget *>(QStringLiteral("tr_comID"));
        results = window->testConsole()->findChild<QTreeWidget *>(QStringLiteral("tr_perResult"));
        clickCheckBox(idTree, itemWithText(idTree, "COM1"));
        clickCheckBox(idTree, itemWithText(idTree, "COM3"));
        clickItem(idTree, itemWithText(idTree, "COM1"));
        choose(combo("cb_baudrate"), "19200");
        QCOMPARE(topLevelTexts(results), (QStringList{"COM1", "COM3"}));

        // COM3 went away, COM4 came (with a by-id name); COM1 keeps its tick and settings.
        SerialPortDescription usb = plainPort("COM4");
        usb.aliases << QStringLiteral("/dev/serial/by-id/usb-Maker_A5-if00-port0");
        list = {plainPort("COM1"), plainPort("COM2"), usb};
        QTest::mouseClick(window->testConsole()->findChild<QPushButton *>(QStringLiteral("pb_rescan")), Qt::LeftButton);
        QCOMPARE(topLevelTexts(idTree), (QStringList{"COM1", "COM2", "COM4 (usb-Maker_A5-if00-port0)"}));
        QCOMPARE(itemWithText(idTree, "COM1")->checkState(0), Qt::Checked);
        QCOMPARE(topLevelTexts(results), (QStringList{"COM1"}));
        QCOMPARE(config("COM1")->baudRate, 19200);
        QVERIFY(itemWithText(idTree, "COM4 (usb-Maker_A5-if00-port0)")->toolTip(0).contains("by-id"));

        // COM3 comes back with the settings it had.
        list.append(plainPort("COM3"));
        QTest::mouseClick(window->testConsole()->findChild<QPushButton *>(QStringLiteral("pb_rescan")), Qt::LeftButton);
        QVERIFY(itemWithText(idTree, "COM3"));
        QCOMPARE(window->portConfigures()->size(), 4);
        window.reset(); // before the list it reads from goes
        ports.reset();
    }

    void nothingIsCutAt860By600()
    {
        open({cardPort("COM7", "KORU Serial Port 3 (COM7)", 0x0D), plainPort("COM1")});
        window->resize(860, 600);
        QTest::qWait(50);
        SettingsWnd *console = window->testConsole();
        // Every run mode fits its combo.
        QComboBox *runMode = combo("cb_runmode");
        QStyleOptionComboBox option;
        option.initFrom(runMode);
        const QRect field = runMode->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, runMode);
        for (int i = 0; i < runMode->count(); ++i)
            QVERIFY2(runMode->fontMetrics().horizontalAdvance(runMode->itemText(i)) <= field.width(),
                     qPrintable(runMode->itemText(i) + QStringLiteral(": %1 of %2")
                                                          .arg(runMode->fontMetrics().horizontalAdvance(runMode->itemText(i)))
                                                          .arg(field.width())));
        // A card port's label fits the tree.
        QVERIFY(static_cast<QAbstractItemView *>(idTree)->sizeHintForColumn(0) <= idTree->viewport()->width());
        // Result rows with the figures of a long run (a gigabyte each way) and an error: every
        // column is in view, the figures whole.
        clickCheckBox(idTree, itemWithText(idTree, "COM7, PCIE-T220 Port 3 (COM7)"));
        clickCheckBox(idTree, itemWithText(idTree, "COM1"));
        clickItem(idTree, itemWithText(idTree, "COM1"));
        for (int r = 0; r < results->topLevelItemCount(); ++r) {
            QTreeWidgetItem *row = results->topLevelItem(r);
            row->setText(SettingsWnd::ThroughputColumn, QStringLiteral("%L1").arg(92160));
            row->setText(SettingsWnd::SendColumn, QStringLiteral("%L1").arg(Q_INT64_C(1234567890)));
            row->setText(SettingsWnd::ReceiveColumn, QStringLiteral("%L1").arg(Q_INT64_C(1234567890)));
            row->setText(SettingsWnd::LastErrorColumn, QStringLiteral("Error code: 13, Device disconnected"));
        }
        console->refreshResultItems(); // sizes the columns again, as a refresh does
        QHeaderView *header = results->header();
        int total = 0;
        for (int c = 0; c < SettingsWnd::ResultColumnCount; ++c)
            total += header->sectionSize(c);
        QString sizes;
        for (int c = 0; c < SettingsWnd::ResultColumnCount; ++c)
            sizes += QString::number(header->sectionSize(c)) + QLatin1Char(' ');
        QVERIFY2(total <= results->viewport()->width(),
                 qPrintable(sizes + QStringLiteral("in %1, window %2").arg(results->viewport()->width()).arg(window->width())));
        for (int c : {SettingsWnd::ThroughputColumn, SettingsWnd::SendColumn, SettingsWnd::ReceiveColumn})
            QVERIFY2(header->sectionSize(c) >= static_cast<QAbstractItemView *>(results)->sizeHintForColumn(c),
                     qPrintable(QString::number(c)));
        QVERIFY(header->sectionSize(SettingsWnd::LastErrorColumn) >= results->fontMetrics().horizontalAdvance("Error code: 13"));
        // The status frame keeps its width when the times fill in.
        auto *frame = console->findChild<QFrame *>(QStringLiteral("frame"));
        const int before = frame->width();
        console->findChild<QLabel *>(QStringLiteral("lb_start"))->setText(QStringLiteral("12/31/2026 23:59:59.999"));
        console->findChild<QLabel *>(QStringLiteral("lb_stop"))->setText(QStringLiteral("12/31/2026 23:59:59.999"));
        QTest::qWait(50);
        QCOMPARE(frame->width(), before);
        for (const char *name : {"lb_start", "lb_stop", "lb_cpu", "lb_mem"}) {
            auto *label = console->findChild<QLabel *>(QLatin1String(name));
            QVERIFY2(label->width() >= label->fontMetrics().horizontalAdvance(label->text()), name);
        }
    }

    void aSelectedErrorRowKeepsItsColour()
    {
        open({plainPort("COM1")});
        clickCheckBox(idTree, itemWithText(idTree, "COM1"));
        QTreeWidgetItem *row = results->topLevelItem(0);
        for (int c = 0; c < SettingsWnd::ResultColumnCount; ++c)
            row->setForeground(c, QColor(Qt::red));
        row->setSelected(true);
        // The rows are drawn by the result delegate; its option for the selected cell gives
        // red text on a light selection.
        QVERIFY(qobject_cast<ResultRowDelegate *>(results->itemDelegate()));
        struct Probe : ResultRowDelegate {
            using ResultRowDelegate::initStyleOption;
        } probe;
        QStyleOptionViewItem option;
        option.initFrom(results);
        option.state |= QStyle::State_Selected;
        probe.initStyleOption(&option, results->model()->index(0, SettingsWnd::LastErrorColumn));
        QCOMPARE(option.palette.color(QPalette::HighlightedText), QColor(Qt::red));
        QVERIFY(option.palette.color(QPalette::Highlight).alpha() < 255);
        // The name is shortened in the middle, keeping a long device path's start and end.
        probe.initStyleOption(&option, results->model()->index(0, SettingsWnd::NameColumn));
        QCOMPARE(option.textElideMode, Qt::ElideMiddle);
    }

    void noPortsLeavesAnEmptyTree()
    {
        open({});
        QCOMPARE(idTree->topLevelItemCount(), 0);
        QCOMPARE(idTree->headerItem()->text(0), QStringLiteral("Port selection: (0 port)"));
    }

    void initialCombos()
    {
        open({plainPort("COM1")});
        QCOMPARE(combo("cb_baudrate")->count(), 15);
        QCOMPARE(combo("cb_baudrate")->currentText(), QStringLiteral("9600"));
        QCOMPARE(combo("cb_baudrate")->itemData(14).toInt(), 921600);
        QCOMPARE(combo("cb_databits")->currentText(), QStringLiteral("8"));
        QCOMPARE(combo("cb_parity")->itemData(3).toInt(), 5); // Mark
        QCOMPARE(combo("cb_parity")->itemText(4), QStringLiteral("Space"));
        QCOMPARE(combo("cb_stopbits")->itemData(1).toInt(), 3); // 1.5
        QCOMPARE(combo("cb_flowcontorl")->itemText(2), QStringLiteral("XON/XOFF"));
        QCOMPARE(combo("cb_runmode")->currentText(), QStringLiteral("Full-duplex"));
        QCOMPARE(combo("cb_runmode")->itemData(3).toInt(), int(SettingsWnd::HalfTxPassive));
        QCOMPARE(results->columnCount(), 5);
        QCOMPARE(results->headerItem()->text(0), QStringLiteral("     Name"));
        QCOMPARE(results->headerItem()->text(2), QStringLiteral("   Send"));
        QCOMPARE(results->headerItem()->text(4), QStringLiteral("Last Error"));
    }

    void tickingAddsSortedRowsAndCountsThem()
    {
        openFourPlainPorts();
        QCOMPARE(topLevelTexts(idTree), (QStringList{"COM1", "COM10", "COM2", "COM3"}));
        clickCheckBox(idTree, itemWithText(idTree, "COM3"));
        QCOMPARE(itemWithText(idTree, "COM3")->checkState(0), Qt::Checked);
        QCOMPARE(topLevelTexts(results), QStringList{"COM3"});
        QCOMPARE(idTree->headerItem()->text(0), QStringLiteral("Port selection: (1 port)"));
        clickCheckBox(idTree, itemWithText(idTree, "COM10"));
        QCOMPARE(topLevelTexts(results), (QStringList{"COM10", "COM3"}));
        QCOMPARE(idTree->headerItem()->text(0), QStringLiteral("Port selection: (2 ports)"));
        clickCheckBox(idTree, itemWithText(idTree, "COM3"));
        QCOMPARE(topLevelTexts(results), QStringList{"COM10"});
        QCOMPARE(idTree->headerItem()->text(0), QStringLiteral("Port selection: (1 port)"));
    }

    void keyboardTickFollowsOnlyAtTheNextClick()
    {
        openFourPlainPorts();
        QTreeWidgetItem *com2 = itemWithText(idTree, "COM2");
        clickItem(idTree, com2);
        QTest::keyClick(idTree->viewport(), Qt::Key_Space);
        QCOMPARE(com2->checkState(0), Qt::Checked);
        QCOMPARE(results->topLevelItemCount(), 0);
        clickItem(idTree, itemWithText(idTree, "COM1"));
        QCOMPARE(topLevelTexts(results), QStringList{"COM2"});
    }

    void differingBaudRatesLeaveTheTextEmptyAndAChangeWritesBoth()
    {
        openFourPlainPorts();
        config("COM2")->baudRate = 19200;
        clickItem(idTree, itemWithText(idTree, "COM1"));
        QCOMPARE(combo("cb_baudrate")->currentText(), QStringLiteral("9600"));
        clickItem(idTree, itemWithText(idTree, "COM2"), Qt::ControlModifier);
        QCOMPARE(idTree->selectedItems().size(), 2);
        QCOMPARE(combo("cb_baudrate")->currentText(), QString());
        // The other settings agree, so they still show.
        QCOMPARE(combo("cb_databits")->currentText(), QStringLiteral("8"));
        // Selecting stored nothing.
        QCOMPARE(config("COM1")->baudRate, 9600);
        QCOMPARE(config("COM2")->baudRate, 19200);

        choose(combo("cb_baudrate"), "115200");
        QCOMPARE(config("COM1")->baudRate, 115200);
        QCOMPARE(config("COM2")->baudRate, 115200);
        QCOMPARE(config("COM3")->baudRate, 9600);
    }

    void oneDifferingPortOfThreeEmptiesTheCombo()
    {
        openFourPlainPorts();
        config("COM10")->dataBits = 7;
        clickItem(idTree, itemWithText(idTree, "COM1"));
        clickItem(idTree, itemWithText(idTree, "COM10"), Qt::ControlModifier);
        clickItem(idTree, itemWithText(idTree, "COM2"), Qt::ControlModifier);
        QCOMPARE(idTree->selectedItems().size(), 3);
        QCOMPARE(combo("cb_databits")->currentIndex(), -1);
        QCOMPARE(combo("cb_parity")->currentText(), QStringLiteral("None"));

        choose(combo("cb_databits"), "6");
        for (const char *name : {"COM1", "COM10", "COM2"})
            QCOMPARE(config(name)->dataBits, 6);
        QCOMPARE(config("COM3")->dataBits, 8);
    }

    void selectingShowsEachPortsOwnValues()
    {
        openFourPlainPorts();
        clickItem(idTree, itemWithText(idTree, "COM3"));
        choose(combo("cb_parity"), "Mark");
        choose(combo("cb_stopbits"), "2");
        choose(combo("cb_flowcontorl"), "RTS/CTS");
        choose(combo("cb_runmode"), "Half-duplex Rx first");
        const QelSerial::Settings s = config("COM3")->getSettings();
        QCOMPARE(s.parity, 5);
        QCOMPARE(s.stopBits, 2);
        QCOMPARE(s.flowControl, 1);
        QCOMPARE(s.runMode, int(SettingsWnd::HalfTxPassive));

        clickItem(idTree, itemWithText(idTree, "COM1"));
        QCOMPARE(combo("cb_parity")->currentText(), QStringLiteral("None"));
        QCOMPARE(combo("cb_runmode")->currentText(), QStringLiteral("Full-duplex"));
        clickItem(idTree, itemWithText(idTree, "COM3"));
        QCOMPARE(combo("cb_parity")->currentText(), QStringLiteral("Mark"));
        QCOMPARE(combo("cb_stopbits")->currentText(), QStringLiteral("2"));
        QCOMPARE(combo("cb_flowcontorl")->currentText(), QStringLiteral("RTS/CTS"));
        QCOMPARE(combo("cb_runmode")->currentText(), QStringLiteral("Half-duplex Rx first"));
        QCOMPARE(config("COM1")->parity, 0);
    }

    void typedBaudRateIsStoredAsTyped()
    {
        openFourPlainPorts();
        clickItem(idTree, itemWithText(idTree, "COM2"));
        QLineEdit *edit = combo("cb_baudrate")->lineEdit();
        edit->selectAll();
        QTest::keyClicks(edit, "250000");
        QCOMPARE(config("COM2")->baudRate, 250000);
        QCOMPARE(combo("cb_baudrate")->count(), 15); // not inserted as an item
        // The validator refuses a seventh digit; shorter texts are stored as they are typed.
        edit->selectAll();
        QTest::keyClicks(edit, "9999999");
        QCOMPARE(edit->text(), QStringLiteral("999999"));
        QCOMPARE(config("COM2")->baudRate, 999999);
    }

    void changingWithNoSelectionStoresNothing()
    {
        openFourPlainPorts();
        choose(combo("cb_databits"), "5");
        for (PortConfigure *c : *window->portConfigures())
            QCOMPARE(c->dataBits, 8);
    }

    void roleColoursOfTheSendAndReceiveCells_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("send");
        QTest::addColumn<QString>("receive");
        QTest::newRow("Tx Only") << "Tx Only" << "#ffffff" << "#666666";
        QTest::newRow("Rx Only") << "Rx Only" << "#666666" << "#ffffff";
        QTest::newRow("Full-duplex") << "Full-duplex" << "" << "";
        QTest::newRow("Half-duplex Tx first") << "Half-duplex Tx first" << "" << "";
        QTest::newRow("Half-duplex Rx first") << "Half-duplex Rx first" << "" << "";
    }
    void roleColoursOfTheSendAndReceiveCells()
    {
        QFETCH(QString, mode);
        QFETCH(QString, send);
        QFETCH(QString, receive);
        openFourPlainPorts();
        clickCheckBox(idTree, itemWithText(idTree, "COM2"));
        clickCheckBox(idTree, itemWithText(idTree, "COM1"));
        clickItem(idTree, itemWithText(idTree, "COM2"));
        choose(combo("cb_runmode"), mode);
        QCOMPARE(topLevelTexts(results), (QStringList{"COM1", "COM2"}));
        QTreeWidgetItem *row = results->topLevelItem(1);
        const auto colourOf = [](const QBrush &b) {
            return b.style() == Qt::NoBrush ? QString() : b.color().name();
        };
        QCOMPARE(colourOf(row->background(2)), send);
        QCOMPARE(colourOf(row->background(3)), receive);
        // The other port keeps the default backgrounds.
        QCOMPARE(colourOf(results->topLevelItem(0)->background(2)), QString());
        QCOMPARE(colourOf(results->topLevelItem(0)->background(3)), QString());
    }

    void cardPortWhoseDriverRejectsTheQueryKeepsTheLabel()
    {
        // A pty opens, but no driver answers the electrical-mode request: the query reports
        // failure and the label keeps what it showed.
        koru::test::PtyPair pty;
        const QString name = QString::fromStdString(pty.name());
        open({cardPort(name, "KORU Port 2", 0x1F)});
        auto *label = window->testConsole()->findChild<QLabel *>(QStringLiteral("runModelabel"));
        label->setText(QStringLiteral("RS-232"));
        clickItem(idTree, itemWithText(idTree, name + ", PCM-T520I Port 2"));
        QCOMPARE(idTree->selectedItems().size(), 1);
        QCOMPARE(label->text(), QStringLiteral("RS-232"));
    }

    void cardPortWithoutADriverAnswerKeepsTheLabel()
    {
        open({plainPort("COM1"), cardPort("COM9", "KORU Port 1", 0x0D)});
        auto *label = window->testConsole()->findChild<QLabel *>(QStringLiteral("runModelabel"));
        QVERIFY(label);
        label->setText(QStringLiteral("earlier"));
        // COM9 does not exist here: the query cannot open it and the label shows nothing.
        clickItem(idTree, itemWithText(idTree, "COM9, PCIE-T220 Port 1"));
        QCOMPARE(label->text(), QString());
        label->setText(QStringLiteral("earlier"));
        clickItem(idTree, itemWithText(idTree, "COM1"));
        QCOMPARE(label->text(), QString()); // not a card port
        label->setText(QStringLiteral("earlier"));
        clickItem(idTree, itemWithText(idTree, "COM9, PCIE-T220 Port 1"), Qt::ControlModifier);
        QCOMPARE(label->text(), QString()); // two selected
    }
};

QTEST_MAIN(ConsolePortsTest)
#include "console_ports_test.moc"
