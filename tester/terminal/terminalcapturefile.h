// The terminal's capture file: everything received as text while a port is open, appended
// block by block, so the full text can be shown again once the capped views are released.
// Bytes are stored as received (Latin-1), so the file holds exactly the received text.
#pragma once

#include <QByteArray>
#include <QString>

class TerminalCaptureFile
{
public:
    explicit TerminalCaptureFile(QString path);

    const QString &path() const { return filePath; }
    bool append(const QString &text) const; // opened for appending and closed again
    bool readAll(QString *text) const;      // false when the file cannot be opened
    void remove() const;

private:
    QString filePath;
};
