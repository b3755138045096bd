// EnhancedTool: the single-port terminal of the "Transceiver" tab. The user picks a port and
// its line settings, opens it, watches what arrives as text or hex, types characters that go
// out as they are typed (TTY), sends a file with progress and saves what came in. The window
// does no port I/O itself: it drives its EnhanceSerialCtl through signals.
#pragma once

#include "terminalcapturefile.h"
#include "qelserial.h"

#include <QByteArray>
#include <QString>
#include <QWidget>

#include <memory>

class EnhanceSerialCtl;
class QIntValidator;

namespace Ui {
class EnhancedTool;
}

class EnhancedTool : public QWidget
{
    Q_OBJECT

public:
    static constexpr qint32 MinBaudRate = 50;
    static constexpr qint32 MaxBaudRate = 921600;
    static constexpr int OpenTextBlockLimit = 28;

    explicit EnhancedTool(QWidget *parent = nullptr);
    ~EnhancedTool() override;

    // The capture file of received text (in the working directory).
    QString captureFileName() const { return capture.path(); }
    const QelSerial::Settings &currentSettings() const { return *settings; }

public slots:
    // The main window is closing: drop the capture file, stop the workers, close the port.
    void closeHandle();
    void updateSettings();
    void slotSendDataTextChanged();
    void updateResult(char *data, qint32 revcLen);
    void refreshSendLen(qint32 bufLen);

signals:
    void openSerial(QelSerial::Settings *settings, qint32 *state);
    void closeSerial(qint32 *state);
    void closeSerialCtl();
    void sendData(QString sendbuf, qint32 sendTimes, qint32 intervalTimer);
    void stopSendFile();
    void addToSendFile(QByteArray fileData);

private slots:
    void on_OpenpushButton_clicked();
    void on_saveButton_clicked();
    void on_SendFilepushButton_clicked();
    void on_filePathpushButton_clicked();
    void on_HEXradioButton_clicked();
    void on_ASCIIradioButton_clicked();
    void on_tabWidget_currentChanged(int index);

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
    void reloadTextViewFromCapture();
    void appendHexMode(const char *data, qint32 len);
    void appendTextMode(const QString &text, qint32 len);
    void rebuildHexViews(const QByteArray &bytes);
    void setHexRowLayout(bool hex);
    void showFilePreview(const QString &path);
    void showTransferProgress();

    Ui::EnhancedTool *ui;
    TerminalCaptureFile capture;
    EnhanceSerialCtl *controller;
    std::unique_ptr<QelSerial::Settings> settings;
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
};
