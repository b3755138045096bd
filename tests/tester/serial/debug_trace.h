// Captures what the code under test writes to the Qt debug channel while it is alive.
#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

class DebugTrace
{
public:
    DebugTrace() { previous = qInstallMessageHandler(&DebugTrace::collect); }
    ~DebugTrace() { qInstallMessageHandler(previous); lines().clear(); }
    QStringList captured() const { return lines(); }

private:
    static QStringList &lines()
    {
        static QStringList all;
        return all;
    }
    static void collect(QtMsgType, const QMessageLogContext &, const QString &msg) { lines() << msg; }
    QtMessageHandler previous = nullptr;
};
