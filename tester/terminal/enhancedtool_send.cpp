// The send side of the terminal window: TTY typing with its backspace rule, and the file
// transfer with its preview and progress.
#include "enhancedtool.h"
#include "ui_enhancedtool.h"

#include "enhanceserialsend.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QTextStream>

void EnhancedTool::slotSendDataTextChanged()
{
    const QString text = ui->SendDataTextEdit->toPlainText();
    const qint32 length = text.size();
    if (length == 0)
        return;
    if (length > lastTextLength)
        emit sendData(text.right(length - lastTextLength), 1, 0);
    else
        emit sendData(QString(QChar(0x08)), 1, 0);
    lastTextLength = length;
}

void EnhancedTool::refreshSendLen(qint32 bufLen)
{
    if (bufLen == SendDoneMark) {
        fileSending = false;
        qDebug() << "here";
        ui->tabWidget->setEnabled(true);
        return;
    }
    if (fileSending && bufLen >= 1) {
        fileSentLen += bufLen;
        showTransferProgress();
    }
    txCount += bufLen;
    if (ui->tabWidget->currentWidget() == ui->tab_2)
        ui->ttyTxCountLabel->setNum(txCount);
    else
        ui->fileTrTxCountLabel->setNum(txCount);
}

void EnhancedTool::showTransferProgress()
{
    const float percent =
        fileTotalLen > 0 ? static_cast<float>(fileSentLen) / static_cast<float>(fileTotalLen) * 100.0f : 100.0f;
    const QString percentText = QString::number(static_cast<double>(percent), 'f', 2);
    QString html = fileInfoText + tr("<font><b> Sent Length: </b></font>") + QString::number(fileSentLen) +
                   tr("<font><b> Byte(s)</b></font><br>");
    if (percent < 100.0f) {
        ui->tabWidget->setEnabled(false);
        html += tr("<font><b>Percentage progress: </b></font>") + percentText + QStringLiteral("%<br>");
    } else {
        ui->tabWidget->setEnabled(true);
        html += tr("<font color=green><b>Percentage progress: ") + percentText +
                QStringLiteral("%</b></font><br>");
    }
    ui->fileTransTextEdit->setHtml(html);
    ui->fileTrTxCountLabel->setNum(fileSentLen);
    qDebug() << fileSentLen;
}

void EnhancedTool::on_SendFilepushButton_clicked()
{
    if (!portRunning()) {
        QMessageBox::critical(this, tr("No device opened"), tr("Please open a device first."));
        return;
    }
    filePath = ui->FilePathLineEdit->text();
    qDebug() << "fileName" << filePath;
    if (filePath.isEmpty()) {
        QMessageBox::critical(this, tr("Error"), tr("Invalid path."));
        return;
    }
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly)) {
        QMessageBox::critical(this, tr("Error"), tr("Could not open file: ") + filePath);
        return;
    }
    // The file goes out byte for byte: no text-mode line-end translation and no re-encoding,
    // so binary files and any byte value reach the peer unchanged.
    const QByteArray bytes = file.readAll();
    fileTotalLen = bytes.size();
    fileSentLen = 0;
    ui->tabWidget->setEnabled(false);
    fileSending = true;
    fileInfoText = tr("<font><b>File name: </b></font>") + filePath.toHtmlEscaped() +
                   tr("<br><font><b>File size: </b></font>") + QString::number(fileTotalLen) +
                   tr("<font><b> Byte(s)</b></font><br><br>");
    ui->fileTransTextEdit->setHtml(fileInfoText);
    emit addToSendFile(bytes);
}

void EnhancedTool::on_filePathpushButton_clicked()
{
    QFileDialog dialog(this, QString(), QDir::currentPath());
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setFilter(QDir::AllDirs | QDir::Files | QDir::Readable | QDir::NoDot);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;
    const QString path = dialog.selectedFiles().first();
    ui->FilePathLineEdit->setText(path);
    qDebug() << "fileName" << path;
    showFilePreview(path);
}

void EnhancedTool::showFilePreview(const QString &path)
{
    if (path.isEmpty()) {
        ui->fileTransTextEdit->clear();
        return;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        QMessageBox::critical(this, tr("Error"), tr("Could not open file: ") + path);
        return;
    }
    constexpr int PreviewChars = 1024;
    const QString dashes(55, QLatin1Char('-'));
    QTextStream stream(&file);
    const QString preview = tr("File size: %L2 Byte(s)\n").arg(file.size()) +
                            tr("Please preview %n bytes\n", "", PreviewChars) + dashes +
                            tr(" split line ") + dashes + QStringLiteral("\n") + stream.read(PreviewChars);
    ui->fileTransTextEdit->setPlainText(preview);
}
