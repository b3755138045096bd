// The "Add COM ID" dialog: a numbered series of port names for the console's port tree.
#pragma once

#include <QDialog>

namespace Ui {
class AddIDDlg;
}

class AddIDDlg : public QDialog
{
    Q_OBJECT

public:
    explicit AddIDDlg(QWidget *parent = nullptr);
    ~AddIDDlg() override;

signals:
    void sendIDData(QString str, qint32 startNo, qint32 amount);

private slots:
    void on_buttonBox_accepted();

private:
    Ui::AddIDDlg *ui;
};
