#include "enhancedtool.h"
#include "ui_enhancedtool.h"

#include <QDebug>

EnhancedTool::EnhancedTool(QWidget *parent) : QWidget(parent), ui(new Ui::EnhancedTool)
{
    ui->setupUi(this);
    fillSettingBoxes();
}

EnhancedTool::~EnhancedTool()
{
    delete ui;
}

void EnhancedTool::fillSettingBoxes()
{
    const int rates[] = {50,    110,   300,   600,    1200,   2400,   4800,  9600,
                         19200, 38400, 57600, 115200, 230400, 460800, 921600};
    for (int rate : rates)
        ui->BaudcomboBox->addItem(QString::number(rate), rate);
    ui->BaudcomboBox->setCurrentIndex(7);
    for (int bits = 5; bits <= 8; ++bits)
        ui->DataBitcomboBox->addItem(QString::number(bits), bits);
    ui->DataBitcomboBox->setCurrentIndex(3);
}

void EnhancedTool::closeHandle()
{
    qDebug() << "EnhancedTool closeHandle";
}
