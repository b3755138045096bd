#include "terminalcapturefile.h"

#include <QFile>

TerminalCaptureFile::TerminalCaptureFile(QString path) : filePath(std::move(path)) {}

bool TerminalCaptureFile::append(const QString &text) const
{
    QFile file(filePath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return false;
    const QByteArray bytes = text.toLatin1();
    return file.write(bytes) == bytes.size();
}

bool TerminalCaptureFile::readAll(QString *text) const
{
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    *text = QString::fromLatin1(file.readAll());
    return true;
}

void TerminalCaptureFile::remove() const
{
    QFile::remove(filePath);
}
