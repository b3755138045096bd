// One terminal window in a scratch working directory (its capture file goes there), with the
// helpers a test needs to act on it as a user does.
#pragma once

#include "enhancedtool.h"
#include "pty_pair.h"
#include "terminal_test_support.h"

#include <QComboBox>
#include <QDir>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace koru::test {

class TerminalWindow
{
public:
    TerminalWindow() : previousDir(QDir::currentPath())
    {
        QDir::setCurrent(scratch.path());
        tool = std::make_unique<EnhancedTool>();
        tool->resize(900, 600);
        tool->show();
    }
    ~TerminalWindow()
    {
        tool.reset();
        QDir::setCurrent(previousDir);
    }

    template <typename T>
    T *child(const char *name) const
    {
        T *w = tool->findChild<T *>(QString::fromLatin1(name));
        Q_ASSERT(w);
        return w;
    }

    QString dir() const { return scratch.path(); }
    void selectPort(const PtyPair &pty) { typeIntoComboBox(child<QComboBox>("PortComboBox"), portName(pty)); }
    static QString portName(const PtyPair &pty) { return QString::fromStdString(pty.name()); }
    void clickOpenButton() { QTest::mouseClick(child<QPushButton>("OpenpushButton"), Qt::LeftButton); }
    bool running() const { return child<QPushButton>("OpenpushButton")->text() == QLatin1String("Close"); }

    // Types the pty's name into the port box and opens it.
    void open(const PtyPair &pty)
    {
        selectPort(pty);
        clickOpenButton();
    }

    std::unique_ptr<EnhancedTool> tool;

private:
    QTemporaryDir scratch;
    QString previousDir;
};

} // namespace koru::test
