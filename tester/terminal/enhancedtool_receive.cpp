// The receive side of the terminal window: the text and hex views with their caps, the
// capture file and its reload, switching between the two forms, and saving.
#include "enhancedtool.h"
#include "ui_enhancedtool.h"

#include "receiveviewformat.h"

#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>

void EnhancedTool::updateResult(char *data, qint32 revcLen)
{
    if (revcLen <= 0)
        return;
    rxCount += revcLen;
    ui->RxCountLabel->setNum(rxCount);

    const QString text = receiveview::textUpToZero(data, revcLen);
    capture.append(text);

    if (ui->HEXradioButton->isChecked())
        appendHexMode(data, revcLen);
    else
        appendTextMode(text, revcLen);

    ui->textBrowser->moveCursor(QTextCursor::End);
    ui->hexTextEdit->moveCursor(QTextCursor::End);
}

void EnhancedTool::appendTextMode(const QString &text, qint32 len)
{
    const QString old = ui->textBrowser->toPlainText();
    ui->textBrowser->setPlainText(receiveview::keptTail(old, receiveview::TextCap, len) + text);
}

void EnhancedTool::appendHexMode(const char *data, qint32 len)
{
    // Dot form: appended to the text view. While the port is open it is one long line, which
    // the view's line limit does not bound, so it is trimmed from the front like the hex form.
    QTextDocument *doc = ui->textBrowser->document();
    const QString oldDots = ui->textBrowser->toPlainText();
    const QString dots = receiveview::dotForm(data, len, receiveview::dotGroupPosition(oldDots));
    const bool open = doc->maximumBlockCount() > 0;
    if (open && oldDots.size() > receiveview::HexCapBytes) {
        const int keep = std::max(receiveview::HexCapBytes - len, 0);
        QTextCursor front(doc);
        front.movePosition(QTextCursor::Start);
        front.movePosition(QTextCursor::NextCharacter, QTextCursor::KeepAnchor, oldDots.size() - keep);
        front.removeSelectedText();
    }
    QTextCursor end(doc);
    end.movePosition(QTextCursor::End);
    end.insertText(dots);

    const QString oldHex = ui->hexTextEdit->toPlainText();
    const QString hex = receiveview::hexForm(data, len, receiveview::hexGroupPosition(oldHex));
    ui->hexTextEdit->setPlainText(receiveview::keptTail(oldHex, 2 * receiveview::HexCapBytes, 2 * len) + hex);
}

void EnhancedTool::reloadTextViewFromCapture()
{
    QString text;
    if (!capture.readAll(&text))
        return;
    // While the port is open the view keeps its cap: a capture grown long in hex mode would
    // otherwise be laid out whole when switching back to text (the full text is shown once
    // the port is closed).
    if (ui->textBrowser->document()->maximumBlockCount() > 0 && text.size() > receiveview::TextCap)
        text = text.right(receiveview::TextCap);
    ui->textBrowser->setPlainText(text);
    ui->textBrowser->moveCursor(QTextCursor::End);
    ui->textBrowser->verticalScrollBar()->setValue(ui->textBrowser->verticalScrollBar()->maximum());
}

void EnhancedTool::rebuildHexViews(const QByteArray &bytes)
{
    ui->textBrowser->clear();
    ui->hexTextEdit->clear();
    ui->hexTextEdit->setPlainText(receiveview::hexForm(bytes.constData(), bytes.size(), 0));
    ui->textBrowser->setPlainText(receiveview::dotForm(bytes.constData(), bytes.size(), 0));
}

// In hex mode both views wrap after the same number of 8-byte groups, so that a row of hex
// digits and the row of characters beside it show the same bytes. (Left to the view's width,
// the dot form would also break after its full stops and colons.) In text mode the text view
// wraps at its width as usual.
void EnhancedTool::setHexRowLayout(bool hex)
{
    constexpr int GroupsPerRow = 2;
    ui->hexTextEdit->setLineWrapMode(QTextEdit::FixedColumnWidth);
    ui->hexTextEdit->setLineWrapColumnOrWidth(GroupsPerRow * (2 * receiveview::GroupBytes + 2));
    ui->hexTextEdit->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    if (hex) {
        ui->textBrowser->setLineWrapMode(QTextEdit::FixedColumnWidth);
        ui->textBrowser->setLineWrapColumnOrWidth(GroupsPerRow * (receiveview::GroupBytes + 1));
    } else {
        ui->textBrowser->setLineWrapMode(QTextEdit::WidgetWidth);
    }
}

void EnhancedTool::on_HEXradioButton_clicked()
{
    if (ui->HEXradioButton->isChecked() && !hexMode) {
        ui->hexTextEdit->show();
        setHexRowLayout(true);
        const QByteArray bytes = ui->textBrowser->toPlainText().toLatin1();
        if (!bytes.isEmpty())
            rebuildHexViews(bytes);
    }
    hexMode = true;
}

void EnhancedTool::on_ASCIIradioButton_clicked()
{
    setHexRowLayout(false);
    if (ui->ASCIIradioButton->isChecked() && hexMode)
        reloadTextViewFromCapture();
    ui->hexTextEdit->hide();
    hexMode = false;
}

void EnhancedTool::on_saveButton_clicked()
{
    QString path = ui->savePathlineEdit->text();
    if (path.isEmpty())
        path = QFileDialog::getSaveFileName(this, tr("Save File"), QString(),
                                            tr("Text Files (*.txt);;All Files (*)"));
    if (path.isEmpty())
        return;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        QMessageBox::critical(this, tr("Error"), tr("Invaild path") + QStringLiteral(": ") + path);
        return;
    }
    // The view holds received bytes as Latin-1 characters: write them back as those bytes.
    file.write(ui->textBrowser->toPlainText().toLatin1());
}
