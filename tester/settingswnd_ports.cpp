// Test console: construction, port discovery, the setting combos, the run-mode label, the
// result rows and the Add COM ID slots.
#include "settingswnd.h"
#include "ui_settingswnd.h"

#include "addiddlg.h"
#include "cardmodelname.h"
#include "mainwindow.h"
#include "portconfigure.h"
#include "portenumeration.h"
#include "runlogfile.h"

#include <koru/card_models.h>

#include <QDebug>
#include <QFontDatabase>
#include <QHeaderView>
#include <QIntValidator>
#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>

SettingsWnd::SettingsWnd(MainWindow *parent)
    : QWidget(parent), ui(new Ui::SettingsWnd), mainWindow(parent)
{
    ui->setupUi(this);

    serialTestList = new QList<SerialTest *>();
    cpuTimer = new QTimer(this);
    resultTimer = new QTimer(this);
    portEntryList = new QList<PortEntry *>();
    testRunning = false;
    baudValidator = new QIntValidator(50, 921600, this);
    countValidator = new QIntValidator(1, 4096, this);
    addIdDlg = new AddIDDlg(this);

    initIDTree();
    initSettingComboBox();
    initResultTree();

    ui->pt_log->setMaximumBlockCount(2000);
    QPalette logPalette = ui->pt_log->palette();
    logPalette.setColor(QPalette::Base, Qt::black);
    logPalette.setColor(QPalette::Text, Qt::green);
    ui->pt_log->setPalette(logPalette);
    ui->ck_savelog->setChecked(false);
    ui->lb_start->clear();
    ui->lb_stop->clear();

    // The preview breaks its lines by the view's width at about 6.33 pixels a character, so
    // it uses a fixed-pitch font narrow enough for that (and the hex and character columns
    // line up).
    QFont previewFont = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    previewFont.setPixelSize(10);
    ui->testHexTextEdit->setFont(previewFont);
    ui->testDataTextEdit->setFont(previewFont);

    ui->increPatternLineEdit->setValidator(countValidator);
    ui->increPatternLineEdit->setText(QStringLiteral("512"));
    ui->increPatternLineEdit->setMaxLength(4);
    ui->SpecPatternLineEdit->setMaxLength(2);
    ui->SendTimesCountlineEdit->setMaxLength(7);

    cpuTimer->start(10);
    loadSamples.reset();
    saveLog = false;
    ui->cb_baudrate->setInsertPolicy(QComboBox::NoInsert);
    ui->cb_baudrate->lineEdit()->setValidator(baudValidator);
    ui->pb_addID->hide();
    ui->saveMsgCheckBox->hide();

    connect(cpuTimer, &QTimer::timeout, this, &SettingsWnd::updateCPUUsage);
    connect(resultTimer, &QTimer::timeout, this, &SettingsWnd::updateResult);
    connect(resultTimer, &QTimer::timeout, this, &SettingsWnd::stopHandle);
    connect(ui->pb_addID, &QPushButton::clicked, this, &SettingsWnd::addIDDlgShow);
    connect(addIdDlg, &AddIDDlg::sendIDData, this, &SettingsWnd::addIDData);
    connect(ui->tr_comID, &QTreeWidget::itemChanged, this, &SettingsWnd::updateHeader);
    connect(ui->tr_comID, &QTreeWidget::itemSelectionChanged, this, &SettingsWnd::updateRunMode);
    connect(ui->tr_comID, &QTreeWidget::itemClicked, this, &SettingsWnd::updateSettingsComboBox);
    connectSettingComboBox();
}

SettingsWnd::~SettingsWnd()
{
    // A run still in progress when the window goes is not stopped (the process ends with it);
    // its controllers are left to the process's end as well.
    cpuTimer->stop();
    resultTimer->stop();
    delete serialTestList;
    delete logFile;
    qDeleteAll(*portEntryList);
    delete portEntryList;
    delete ui;
}

void SettingsWnd::initIDTree()
{
    QTreeWidget *tree = ui->tr_comID;
    tree->setHeaderLabel(tr("Port selection: (%1 port)").arg(0));
    tree->clear();
    tree->setColumnWidth(0, 200);

    const QList<SerialPortDescription> ports = availableSerialPorts();
    for (int i = 0; i < ports.size(); ++i) {
        const SerialPortDescription &port = ports.at(i);
        auto *entry = new PortEntry{i, port.portName, port.description};
        portEntryList->append(entry);
        mainWindow->portConfigures()->append(new PortConfigure(port.portName));

        auto *item = new QTreeWidgetItem(tree);
        QFont font = item->font(0);
        font.setPointSize(8);
        item->setFont(0, font);

        // Card ports show their model and the part of the description from "Port" on.
        const int p = port.description.indexOf(QLatin1String("Port"));
        if (port.vendorId == koru::CardVendorId && p >= 1) {
            entry->displayName = port.portName + QStringLiteral(", ") + cardModelDisplayName(port.productId)
                                 + QLatin1Char(' ') + port.description.mid(p);
        } else {
            entry->displayName = port.portName;
        }
        item->setText(0, entry->displayName);
        item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
        item->setCheckState(0, Qt::Unchecked);
    }
    tree->sortItems(0, Qt::AscendingOrder);
    tree->setSelectionMode(QAbstractItemView::ExtendedSelection);
}

void SettingsWnd::initSettingComboBox()
{
    struct Choice {
        const char *text;
        int value;
    };
    const auto fill = [](QComboBox *box, std::initializer_list<Choice> choices, int initial) {
        box->clear();
        for (const Choice &c : choices)
            box->addItem(SettingsWnd::tr(c.text), c.value);
        box->setCurrentIndex(box->findData(initial));
    };

    for (int rate : {50, 110, 300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400,
                     460800, 921600})
        ui->cb_baudrate->addItem(QString::number(rate), rate);
    ui->cb_baudrate->setCurrentIndex(7);

    fill(ui->cb_databits, {{QT_TR_NOOP("5"), 5}, {QT_TR_NOOP("6"), 6}, {QT_TR_NOOP("7"), 7}, {QT_TR_NOOP("8"), 8}}, 8);
    fill(ui->cb_parity,
         {{QT_TR_NOOP("None"), 0}, {QT_TR_NOOP("Even"), 2}, {QT_TR_NOOP("Odd"), 3}, {QT_TR_NOOP("Mark"), 5},
          {QT_TR_NOOP("Space"), 4}},
         0);
    fill(ui->cb_stopbits, {{QT_TR_NOOP("1"), 1}, {QT_TR_NOOP("1.5"), 3}, {QT_TR_NOOP("2"), 2}}, 1);
    fill(ui->cb_flowcontorl, {{QT_TR_NOOP("None"), 0}, {QT_TR_NOOP("RTS/CTS"), 1}, {QT_TR_NOOP("XON/XOFF"), 2}}, 0);
    fill(ui->cb_runmode,
         {{QT_TR_NOOP("Tx Only"), TxOnly},
          {QT_TR_NOOP("Rx Only"), RxOnly},
          {QT_TR_NOOP("Full-duplex"), FullTxRx},
          {QT_TR_NOOP("Half-duplex Rx first"), HalfTxPassive},
          {QT_TR_NOOP("Half-duplex Tx first"), HalfTxActive}},
         FullTxRx);
}

void SettingsWnd::initResultTree()
{
    QTreeWidget *tree = ui->tr_perResult;
    tree->setColumnCount(5);
    tree->setHeaderLabels({tr("     Name"), tr("throughput"), tr("   Send"), tr("Receive"), tr("Last Error")});
    tree->setColumnWidth(0, 200);
    // All rows are one line of text; with uniform heights a changed cell costs no row layout.
    tree->setUniformRowHeights(true);
    fitResultColumns();
}

void SettingsWnd::fitResultColumns()
{
    // Sized once per change of the figures rather than by the header's automatic mode, which
    // measures every row again for every cell that changes.
    QHeaderView *header = ui->tr_perResult->header();
    header->resizeSections(QHeaderView::ResizeToContents);
    header->setStretchLastSection(true);
}

void SettingsWnd::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    fitResultColumns();
    if (testRunning)
        updatePatternView();
}

void SettingsWnd::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The pattern selected at start is previewed as soon as the view has its width; after
    // that the preview follows the pattern fields only.
    if (!previewShown) {
        previewShown = true;
        updatePatternView();
    }
}

void SettingsWnd::connectSettingComboBox()
{
    connect(ui->cb_baudrate, &QComboBox::currentTextChanged, this, &SettingsWnd::updateBaudRateSetting);
    connect(ui->cb_databits, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &SettingsWnd::updateDataBitsSetting);
    connect(ui->cb_parity, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &SettingsWnd::updateParitySetting);
    connect(ui->cb_stopbits, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &SettingsWnd::updateStopBitsSetting);
    connect(ui->cb_flowcontorl, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &SettingsWnd::updateFlowControlSetting);
    connect(ui->cb_runmode, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &SettingsWnd::updateRunModeSetting);
}

void SettingsWnd::disconnectSettingComboBox()
{
    disconnect(ui->cb_baudrate, &QComboBox::currentTextChanged, this, &SettingsWnd::updateBaudRateSetting);
    disconnect(ui->cb_databits, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
               &SettingsWnd::updateDataBitsSetting);
    disconnect(ui->cb_parity, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
               &SettingsWnd::updateParitySetting);
    disconnect(ui->cb_stopbits, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
               &SettingsWnd::updateStopBitsSetting);
    disconnect(ui->cb_flowcontorl, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
               &SettingsWnd::updateFlowControlSetting);
    disconnect(ui->cb_runmode, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
               &SettingsWnd::updateRunModeSetting);
}

const PortEntry *SettingsWnd::entryForDisplayName(const QString &displayName) const
{
    for (const PortEntry *entry : *portEntryList) {
        if (entry->displayName == displayName)
            return entry;
    }
    return nullptr;
}

PortConfigure *SettingsWnd::configureForPort(const QString &portName) const
{
    for (PortConfigure *config : *mainWindow->portConfigures()) {
        if (config->name == portName)
            return config;
    }
    return nullptr;
}

void SettingsWnd::updateHeader(QTreeWidgetItem *item, int column)
{
    const Qt::CheckState state = item->checkState(column);
    if (state != Qt::PartiallyChecked) {
        if (item->childCount() > 0) {
            for (int i = 0; i < item->childCount(); ++i)
                item->child(i)->setCheckState(column, state);
        } else if (QTreeWidgetItem *parent = item->parent()) {
            int checked = 0;
            for (int i = 0; i < parent->childCount(); ++i) {
                if (parent->child(i)->checkState(column) == Qt::Checked)
                    ++checked;
            }
            parent->setCheckState(column, checked == 0                      ? Qt::Unchecked
                                          : checked == parent->childCount() ? Qt::Checked
                                                                            : Qt::PartiallyChecked);
        }
    }
    ui->tr_comID->sortItems(0, Qt::AscendingOrder);
}

void SettingsWnd::refreshResultItems()
{
    QTreeWidget *results = ui->tr_perResult;
    results->clear();

    QTreeWidget *ports = ui->tr_comID;
    for (int i = 0; i < ports->topLevelItemCount(); ++i) {
        QTreeWidgetItem *item = ports->topLevelItem(i);
        if (item->checkState(0) != Qt::Checked)
            continue;
        if (const PortEntry *entry = entryForDisplayName(item->text(0))) {
            auto *row = new QTreeWidgetItem(results);
            row->setText(0, entry->portName);
        }
    }

    const int n = results->topLevelItemCount();
    ports->setHeaderLabel(n <= 1 ? tr("Port selection: (%1 port)").arg(n) : tr("Port selection: (%1 ports)").arg(n));

    const QColor white(QStringLiteral("#ffffff"));
    const QColor grey(QStringLiteral("#666666"));
    for (int r = 0; r < n; ++r) {
        QTreeWidgetItem *row = results->topLevelItem(r);
        for (PortConfigure *config : *mainWindow->portConfigures()) {
            if (config->name != row->text(0))
                continue;
            if (config->runMode == TxOnly) {
                row->setBackground(2, white);
                row->setBackground(3, grey);
            } else if (config->runMode == RxOnly) {
                row->setBackground(2, grey);
                row->setBackground(3, white);
            }
        }
    }
    results->sortItems(0, Qt::AscendingOrder);
    fitResultColumns();
}

void SettingsWnd::updateSettingsComboBox(QTreeWidgetItem *, int)
{
    qDebug() << "updateSettingsComboBox";
    refreshResultItems();
    disconnectSettingComboBox();

    const auto showValue = [](QComboBox *box, int value) { box->setCurrentIndex(box->findData(value)); };
    bool first = true;
    bool sameBaud = true, sameData = true, sameParity = true, sameStop = true, sameFlow = true, sameMode = true;
    QelSerial::Settings shown;
    const QList<QTreeWidgetItem *> selected = ui->tr_comID->selectedItems();
    for (QTreeWidgetItem *item : selected) {
        const PortEntry *entry = entryForDisplayName(item->text(0));
        if (!entry)
            continue;
        const PortConfigure *config = configureForPort(entry->portName);
        if (!config)
            continue;
        const QelSerial::Settings s = config->getSettings();
        if (first) {
            shown = s;
            first = false;
        } else {
            sameBaud = sameBaud && s.baudRate == shown.baudRate;
            sameData = sameData && s.dataBits == shown.dataBits;
            sameParity = sameParity && s.parity == shown.parity;
            sameStop = sameStop && s.stopBits == shown.stopBits;
            sameFlow = sameFlow && s.flowControl == shown.flowControl;
            sameMode = sameMode && s.runMode == shown.runMode;
        }
        if (sameBaud) {
            ui->cb_baudrate->setCurrentText(QString::number(s.baudRate));
        } else {
            ui->cb_baudrate->setCurrentIndex(-1);
            ui->cb_baudrate->setEditText(QString());
        }
        showValue(ui->cb_databits, sameData ? s.dataBits : INT_MIN);
        showValue(ui->cb_parity, sameParity ? s.parity : INT_MIN);
        showValue(ui->cb_stopbits, sameStop ? s.stopBits : INT_MIN);
        showValue(ui->cb_flowcontorl, sameFlow ? s.flowControl : INT_MIN);
        showValue(ui->cb_runmode, sameMode ? s.runMode : INT_MIN);
    }

    connectSettingComboBox();
}

template <typename Store> void SettingsWnd::storeSetting(const char *trace, Store store)
{
    const QList<QTreeWidgetItem *> selected = ui->tr_comID->selectedItems();
    for (PortConfigure *config : *mainWindow->portConfigures()) {
        for (QTreeWidgetItem *item : selected) {
            for (const PortEntry *entry : *portEntryList) {
                if (item->text(0) != entry->displayName || config->name != entry->portName)
                    continue;
                qDebug() << config->name << entry->portName;
                QelSerial::Settings s = config->getSettings();
                store(s);
                config->setSettings(s);
                qDebug() << trace;
            }
        }
    }
    refreshResultItems();
}

void SettingsWnd::updateBaudRateSetting()
{
    const qint32 rate = ui->cb_baudrate->currentText().toInt();
    storeSetting("setting baudrate", [rate](QelSerial::Settings &s) { s.baudRate = rate; });
}

void SettingsWnd::updateDataBitsSetting()
{
    const qint32 value = ui->cb_databits->currentData().toInt();
    storeSetting("setting dataBits", [value](QelSerial::Settings &s) { s.dataBits = value; });
}

void SettingsWnd::updateParitySetting()
{
    const qint32 value = ui->cb_parity->currentData().toInt();
    storeSetting("setting parity", [value](QelSerial::Settings &s) { s.parity = value; });
}

void SettingsWnd::updateStopBitsSetting()
{
    const qint32 value = ui->cb_stopbits->currentData().toInt();
    storeSetting("setting stopBits", [value](QelSerial::Settings &s) { s.stopBits = value; });
}

void SettingsWnd::updateFlowControlSetting()
{
    const qint32 value = ui->cb_flowcontorl->currentData().toInt();
    storeSetting("setting flowControl", [value](QelSerial::Settings &s) { s.flowControl = value; });
}

void SettingsWnd::updateRunModeSetting()
{
    const qint32 value = ui->cb_runmode->currentData().toInt();
    storeSetting("setting runMode", [value](QelSerial::Settings &s) { s.runMode = value; });
}

void SettingsWnd::updateRunMode()
{
    const QList<QTreeWidgetItem *> selected = ui->tr_comID->selectedItems();
    if (selected.size() >= 2) {
        ui->runModelabel->clear();
        return;
    }
    if (selected.isEmpty())
        return;
    const PortEntry *entry = entryForDisplayName(selected.first()->text(0));
    if (!entry)
        return;
    if (entry->displayName == entry->portName) {
        ui->runModelabel->clear(); // not a card port
        return;
    }
    const PortConfigure *config = configureForPort(entry->portName);
    if (!config)
        return;
    QelSerial serial;
    QString text;
    const qint32 result = serial.queryRunMode(config->name, &text);
    if (result != 0)
        ui->runModelabel->setText(text);
    qDebug() << config->name << "run mode" << text;
}

void SettingsWnd::addIDDlgShow()
{
    addIdDlg->show();
}

void SettingsWnd::addIDData(QString str, qint32 startNo, qint32 amount)
{
    if (startNo == 0) {
        showError(tr("COM0 can't insert to ID tree"));
        return;
    }
    for (qint32 i = 0; i < amount; ++i) {
        const QString name = str + QString::number(qint64(startNo) + i);
        const auto found = ui->tr_comID->findItems(name, Qt::MatchFixedString | Qt::MatchRecursive, 0);
        if (!found.isEmpty()) {
            showError(name + tr(" already exist"));
            return;
        }
        // Built before it joins the tree, so adding it is no check-state change (which would
        // sort the tree).
        auto *item = new QTreeWidgetItem();
        item->setText(0, name);
        item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
        item->setCheckState(0, Qt::Unchecked);
        ui->tr_comID->addTopLevelItem(item);
    }
}

void SettingsWnd::showInfo(const QString &text)
{
    QMessageBox::information(this, tr("Info"), text, QMessageBox::Ok);
}

void SettingsWnd::showError(const QString &text)
{
    QMessageBox::critical(this, tr("Error"), text, QMessageBox::Ok);
}
