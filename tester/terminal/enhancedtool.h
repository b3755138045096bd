// EnhancedTool: the single-port terminal of the "Transceiver" tab. The user picks a port and
// its line settings, opens it, watches what arrives as text or hex (every byte shows, with a
// scrollback), types characters that go out as they are typed or whole lines with a line end
// of their choice (TTY), drives DTR, RTS and break and sees the modem status lines, sends a
// file with progress and a cancel, and saves what came in. The window does no port I/O
// itself: it drives its EnhanceSerialCtl through signals.
#pragma once

#include "terminalcapturefile.h"
#include "qelserial.h"

#include <QByteArray>
#include <QString>
#include <QWidget>

#include <memory>

class EnhanceSerialCtl;
class QIntValidator;
class QLabel;
class ReceiveViews;

namespace Ui {
class EnhancedTool;
}

class EnhancedTool : public QWidget
{
    Q_OBJECT

public:
    static constexpr qint32 MinBaudRate = 50;
    static constexpr qint32 MaxBaudRate = 921600;
    // How much of the capture the views show again when they are rebuilt (a switch between
    // text and hex, closing the port): about what their scrollback holds.
    static constexpr qint64 RebuildBytes = 64 * 1024;
    static constexpr int BreakMs = 250;

    explicit EnhancedTool(QWidget *parent = nullptr);
    ~EnhancedTool() override;

    // The capture file of received bytes (in the working directory).
    QString captureFileName() const { return capture.path(); }
    const QelSerial::Settings &currentSettings() const { return *settings; }
    // The controller, whose port and workers a test reaches through it.
    EnhanceSerialCtl *serialController() const { return controller; }

    // The bytes the typed line stands for with the current line end and hex choice, or an
    // empty array with `problem` set when the hex text is no byte sequence.
    QByteArray lineBytes(const QString &line, QString *problem) const;

public slots:
    // The main window is closing: drop the capture file, stop the workers, close the port.
    void closeHandle();
    void updateSettings();
    void slotSendDataTextChanged();
    void updateResult(char *data, qint32 revcLen);
    void refreshSendLen(qint32 bufLen);
    // The open port failed (disconnected, hung up): close it and say why.
    void portFailed(qint32 code);
    void showModemStatus(bool cts, bool dsr, bool dcd, bool ri);
    void setModemLinesAvailable(bool available);

signals:
    void openSerial(QelSerial::Settings *settings, qint32 *state);
    void closeSerial(qint32 *state);
    void closeSerialCtl();
    void sendData(QString sendbuf, qint32 sendTimes, qint32 intervalTimer);
    void stopSendFile();
    void addToSendFile(QByteArray fileData);
    void cancelSendFile();

protected:
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private slots:
    void on_OpenpushButton_clicked();
    void on_saveButton_clicked();
    void on_SendFilepushButton_clicked();
    void on_filePathpushButton_clicked();
    void on_HEXradioButton_clicked();
    void on_ASCIIradioButton_clicked();
    void on_tabWidget_currentChanged(int index);
    void on_clearButton_clicked();
    void on_cancelSendButton_clicked();
    void on_dtrCheckBox_clicked(bool checked);
    void on_rtsCheckBox_clicked(bool checked);
    void on_breakButton_clicked();
    void on_lineModeCheckBox_toggled(bool on);
    void on_sendLineButton_clicked();

private:
    void fillSettingBoxes();
    void fillPortBox();
    void connectController();
    bool portRunning() const;
    bool refuseInvalidFraming();
    void prepareViewsForOpen();
    void openPort();
    void closePort();
    void setSettingBoxesEnabled(bool enabled);
    // Shows the capture (from the last Clear on, its last RebuildBytes) afresh in the
    // current form.
    void rebuildViewsFromCapture();
    void setHexRowLayout(bool hex);
    void showFilePreview(const QString &path);
    void showTransferProgress();
    void setTransferRunning(bool running);
    void setModemControlsEnabled(bool enabled);
    void setIndicator(QLabel *label, bool on);
    QString lineEnd() const;

    Ui::EnhancedTool *ui;
    TerminalCaptureFile capture;
    EnhanceSerialCtl *controller;
    std::unique_ptr<QelSerial::Settings> settings;
    std::unique_ptr<ReceiveViews> views;
    QIntValidator *baudValidator;
    QString filePath;
    qint32 fileTotalLen = 0;
    qint32 fileSentLen = 0;
    QString fileInfoText;
    qint32 txCount = 0;
    qint32 rxCount = 0;
    bool fileSending = false;
    qint32 lastTextLength = 0;
    bool hexMode = false;
    qint64 viewStart = 0; // capture offset the views begin at (moved on by Clear)
    bool modemLines = false;
};
