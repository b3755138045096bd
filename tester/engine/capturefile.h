// The capture file of one receive or half-duplex run: "data_" + port name + the run's start
// time ("_MM_dd_hh_mm_ss") + ".txt" in the working directory, holding every received block
// unchanged.
//
// The file is opened only when it is wanted: at the first received block while the worker's
// saveMsg option is set (so switching the option on during a run starts capturing from
// then on). A run in which the option is never set leaves no file and writes nothing to disk.
// At the end the file is closed, and deleted unless saveMsg is set at that moment.
#pragma once

#include <QFile>
#include <QString>

#include <atomic>

class CaptureFile
{
public:
    // Fixes the name from the port name and the current local time.
    void begin(const QString &portName);
    // Appends one received block (opening the file first if saveMsg asks for it).
    void append(const char *data, qint64 len, const std::atomic<bool> &saveMsg);
    // Closes the file and deletes it unless saveMsg is set.
    void finish(const std::atomic<bool> &saveMsg);

    QString fileName() const { return file.fileName(); }

    // "data_" + port name + "_MM_dd_hh_mm_ss" + ".txt"; characters that would make the port
    // name a path (such as the slash of "pts/3") become "_".
    static QString nameFor(const QString &portName, const class QDateTime &when);

private:
    QFile file;
    bool failed = false; // an open that failed is not retried for every block
};
