// The one top-level window of the tester: the "Test" tab with the test console and the
// "Transceiver" tab with the terminal, which share one page stack.
#pragma once

#include <QList>
#include <QMainWindow>

class EnhancedTool;
class PortConfigure;
class QStackedLayout;
class SettingsWnd;

namespace Ui {
class MainWindow;
}

class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow();
    ~MainWindow() override;

    // The per-port configurations; filled by the console, kept until the program ends.
    QList<PortConfigure *> *portConfigures() const { return portConfigureList; }

    SettingsWnd *testConsole() const { return console; }
    EnhancedTool *terminalTool() const { return terminal; }

signals:
    void closeEventSignal();

protected:
    void closeEvent(QCloseEvent *event) override;

private slots:
    void on_mainTabWidget_currentChanged(int index);

private:
    Ui::MainWindow *ui;
    SettingsWnd *console = nullptr;
    QList<PortConfigure *> *portConfigureList = nullptr;
    EnhancedTool *terminal = nullptr;
    QStackedLayout *pageStack = nullptr;
};
