#include "enhancedtool.h"
#include "ui_enhancedtool.h"

#include "enhanceserialctl.h"

#include <QDateTime>
#include <QDebug>
#include <QFontDatabase>
#include <QIntValidator>
#include <QMessageBox>
#include <QScrollBar>
#include <QSerialPortInfo>
#include <QStringList>
#include <QThread>

#include <algorithm>

namespace {
QString captureFilePath()
{
    return QStringLiteral("temp_") + QDateTime::currentDateTime().toString(QStringLiteral("MM_dd_hh_mm_ss")) +
           QStringLiteral(".txt");
}
} // namespace

EnhancedTool::EnhancedTool(QWidget *parent)
    : QWidget(parent),
      ui(new Ui::EnhancedTool),
      capture(captureFilePath()),
      controller(new EnhanceSerialCtl),
      settings(std::make_unique<QelSerial::Settings>()),
      baudValidator(new QIntValidator(MinBaudRate, MaxBaudRate, this))
{
    ui->setupUi(this);
    ui->hexTextEdit->hide();
    // Fixed-pitch views keep hex groups and received columns aligned.
    const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    ui->hexTextEdit->setFont(fixed);
    ui->textBrowser->setFont(fixed);
    setHexRowLayout(false);
    ui->mainGridLayout->setColumnStretch(0, 1);
    ui->mainGridLayout->setRowStretch(0, 3);
    ui->mainGridLayout->setRowStretch(1, 2);
    fillPortBox();
    fillSettingBoxes();
    ui->DeviceStatuslabel->setText(tr("<font color=red>Closed</font>"));
    connectController();

    // The two editable boxes report typed text as well as picked entries.
    for (QComboBox *box : {ui->BaudcomboBox, ui->PortComboBox})
        connect(box, &QComboBox::currentTextChanged, this, &EnhancedTool::updateSettings);
    for (QComboBox *box : {ui->DataBitcomboBox, ui->StopBitcomboBox, ui->ParitycomboBox, ui->FlowControlcomboBox})
        connect(box, qOverload<int>(&QComboBox::currentIndexChanged), this, &EnhancedTool::updateSettings);
    connect(ui->SendDataTextEdit, &QPlainTextEdit::textChanged, this, &EnhancedTool::slotSendDataTextChanged);
    updateSettings();
}

EnhancedTool::~EnhancedTool()
{
    // Reports the controller delivers while it shuts down must not reach a window that is
    // going away.
    disconnect(controller, nullptr, this, nullptr);
    delete controller;
    // A window destroyed without closeHandle() (the application ended without closing the
    // main window) leaves no capture file behind either.
    capture.remove();
    delete ui;
}

void EnhancedTool::connectController()
{
    connect(this, &EnhancedTool::openSerial, controller, &EnhanceSerialCtl::initSerialConn);
    connect(this, &EnhancedTool::closeSerial, controller, &EnhanceSerialCtl::serialClose);
    connect(this, &EnhancedTool::closeSerialCtl, controller, &EnhanceSerialCtl::closeEnhanceToolCtl);
    connect(this, &EnhancedTool::sendData, controller, &EnhanceSerialCtl::sendData);
    connect(this, &EnhancedTool::stopSendFile, controller, &EnhanceSerialCtl::StopSendFile);
    connect(this, &EnhancedTool::addToSendFile, controller,
            qOverload<QByteArray>(&EnhanceSerialCtl::addToSendFile));
    connect(controller, &EnhanceSerialCtl::newRecvData, this, &EnhancedTool::updateResult);
    connect(controller, &EnhanceSerialCtl::refreshSendLen, this, &EnhancedTool::refreshSendLen);
}

// The machine's serial ports, sorted by name. The box is editable, so a device that the
// system does not list (a pseudo-terminal such as "pts/3") can be typed in.
void EnhancedTool::fillPortBox()
{
    QStringList names;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts())
        names << info.portName();
    std::sort(names.begin(), names.end());
    ui->PortComboBox->addItems(names);
    ui->PortComboBox->setCurrentIndex(names.isEmpty() ? -1 : 0);
}

void EnhancedTool::fillSettingBoxes()
{
    const qint32 rates[] = {50,    110,   300,   600,    1200,   2400,   4800,  9600,
                            19200, 38400, 57600, 115200, 230400, 460800, 921600};
    for (qint32 rate : rates)
        ui->BaudcomboBox->addItem(QString::number(rate), rate);
    ui->BaudcomboBox->setCurrentIndex(7);
    ui->BaudcomboBox->setValidator(baudValidator);

    for (qint32 bits = 5; bits <= 8; ++bits)
        ui->DataBitcomboBox->addItem(QString::number(bits), bits);
    ui->DataBitcomboBox->setCurrentIndex(3);

    ui->ParitycomboBox->addItem(tr("None"), 0);
    ui->ParitycomboBox->addItem(tr("Even"), 2);
    ui->ParitycomboBox->addItem(tr("Odd"), 3);
    ui->ParitycomboBox->addItem(tr("Mark"), 5);
    ui->ParitycomboBox->addItem(tr("Space"), 4);

    ui->StopBitcomboBox->addItem(tr("1"), 1);
    ui->StopBitcomboBox->addItem(tr("1.5"), 3);
    ui->StopBitcomboBox->addItem(tr("2"), 2);

    ui->FlowControlcomboBox->addItem(tr("None"), 0);
    ui->FlowControlcomboBox->addItem(tr("RTS/CTS"), 1);
    ui->FlowControlcomboBox->addItem(tr("XON/XOFF"), 2);
}

void EnhancedTool::updateSettings()
{
    ui->BaudcomboBox->setValidator(baudValidator);
    settings->name = ui->PortComboBox->currentText();
    bool ok = false;
    settings->baudRate = ui->BaudcomboBox->currentText().toInt(&ok, 10);
    if (!ok)
        settings->baudRate = 0;
    qDebug() << "baud rate" << settings->baudRate;
    settings->dataBits = ui->DataBitcomboBox->currentData().toInt();
    settings->parity = ui->ParitycomboBox->currentData().toInt();
    settings->stopBits = ui->StopBitcomboBox->currentData().toInt();
    settings->flowControl = ui->FlowControlcomboBox->currentData().toInt();
}

bool EnhancedTool::portRunning() const
{
    return ui->OpenpushButton->text() == tr("Close");
}

void EnhancedTool::setSettingBoxesEnabled(bool enabled)
{
    for (QComboBox *box : {ui->PortComboBox, ui->BaudcomboBox, ui->DataBitcomboBox, ui->StopBitcomboBox,
                           ui->ParitycomboBox, ui->FlowControlcomboBox})
        box->setEnabled(enabled);
}

void EnhancedTool::on_OpenpushButton_clicked()
{
    updateSettings();
    if (portRunning())
        closePort();
    else
        openPort();
}

// 5 data bits cannot go with 2 stop bits, nor 8 data bits with 1.5.
bool EnhancedTool::refuseInvalidFraming()
{
    QString stopText;
    if (settings->dataBits == 5 && settings->stopBits == 2)
        stopText = tr(", stopbits 2");
    else if (settings->dataBits == 8 && settings->stopBits == 3)
        stopText = tr(", stopbits 1.5");
    else
        return false;
    QMessageBox::information(this, tr("Info"),
                             settings->name + tr(" invalid setting: databits ") +
                                 tr("%1").arg(settings->dataBits) + stopText);
    return true;
}

void EnhancedTool::prepareViewsForOpen()
{
    ui->textBrowser->document()->setMaximumBlockCount(OpenTextBlockLimit);
    ui->textBrowser->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    ui->textBrowser->clear();
    ui->hexTextEdit->clear();
    ui->SendDataTextEdit->clear();
    rxCount = 0;
    txCount = 0;
    ui->RxCountLabel->setNum(rxCount);
    ui->ttyTxCountLabel->setNum(txCount);
    capture.remove();
    ui->fileTransTextEdit->clear();
}

void EnhancedTool::openPort()
{
    if (refuseInvalidFraming())
        return;
    prepareViewsForOpen();

    if (settings->baudRate < MinBaudRate || settings->baudRate > MaxBaudRate) {
        const qint32 refused = settings->baudRate;
        QMessageBox::information(this, tr("Info"), tr("Invaild custom boud rate: ") + QString::number(refused));
        ui->BaudcomboBox->clearEditText();
        ui->BaudcomboBox->setCurrentIndex(7);
        // Re-selecting the entry that is already current does not report a change, so the
        // box's text is set back explicitly.
        ui->BaudcomboBox->setEditText(ui->BaudcomboBox->itemText(7));
        settings->baudRate = -1;
        return;
    }

    qint32 state = -1;
    emit openSerial(settings.get(), &state);
    if (state == EnhanceSerialCtl::OpenFailed) {
        QMessageBox::critical(this, tr("Error"), tr("%1 open failure!").arg(settings->name));
    } else if (state == EnhanceSerialCtl::ConfigRejected) {
        QMessageBox::critical(this, tr("Error"), tr("Set config failure!"));
    } else if (state == 3) {
        QMessageBox::critical(this, tr("Error"), tr("Set buffer size failure!"));
    } else if (state == EnhanceSerialCtl::Opened) {
        ui->OpenpushButton->setText(tr("Close"));
        ui->DeviceStatuslabel->setText(tr("<font color=green>Running</font>"));
        setSettingBoxesEnabled(false);
    }
}

void EnhancedTool::closePort()
{
    emit stopSendFile();
    ui->textBrowser->document()->setMaximumBlockCount(0);
    ui->textBrowser->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    reloadTextViewFromCapture();
    qint32 state = -1;
    emit closeSerial(&state);
    ui->OpenpushButton->setText(tr("Open"));
    ui->DeviceStatuslabel->setText(tr("<font color=red>Closed</font>"));
    setSettingBoxesEnabled(true);
    ui->tabWidget->setEnabled(true);
    fileTotalLen = 0;
    fileSentLen = 0;
}

void EnhancedTool::on_tabWidget_currentChanged(int index)
{
    qDebug() << "current TAB index: " << index;
    txCount = 0;
    ui->fileTrTxCountLabel->setText(QStringLiteral("0"));
    ui->ttyTxCountLabel->setText(QStringLiteral("0"));
    ui->fileTransTextEdit->clear();
    ui->FilePathLineEdit->clear();
    ui->SendDataTextEdit->clear();
}

void EnhancedTool::closeHandle()
{
    // Blocks the workers still deliver while they end would write the capture file again
    // after it has been deleted, leaving it behind in the working directory.
    disconnect(controller, &EnhanceSerialCtl::newRecvData, this, &EnhancedTool::updateResult);
    capture.remove();
    qDebug() << "EnhancedTool closeHandle";
    emit stopSendFile();
    QThread::msleep(50);
    emit closeSerialCtl();
    if (portRunning()) {
        qint32 state = -1;
        emit closeSerial(&state);
    }
}
