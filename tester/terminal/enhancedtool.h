// EnhancedTool: the single-port terminal of the "Transceiver" tab. The user picks a port and
// its line settings, opens it, watches what arrives as text or hex, types characters that go
// out as they are typed, sends a file with progress and saves what came in.
#pragma once

#include <QWidget>

namespace Ui {
class EnhancedTool;
}

class EnhancedTool : public QWidget
{
    Q_OBJECT

public:
    explicit EnhancedTool(QWidget *parent = nullptr);
    ~EnhancedTool() override;

public slots:
    // The main window is closing: stop the workers and close the port.
    void closeHandle();

private:
    void fillSettingBoxes();

    Ui::EnhancedTool *ui;
};
