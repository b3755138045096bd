#include "capturefile.h"

#include <QFile>

CaptureFile::CaptureFile(QString path) : filePath(std::move(path)) {}

bool CaptureFile::append(const QString &text) const
{
    QFile file(filePath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return false;
    const QByteArray bytes = text.toLatin1();
    return file.write(bytes) == bytes.size();
}

bool CaptureFile::readAll(QString *text) const
{
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    *text = QString::fromLatin1(file.readAll());
    return true;
}

void CaptureFile::remove() const
{
    QFile::remove(filePath);
}
