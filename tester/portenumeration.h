// The list of serial ports the console offers: by default the machine's own ports as
// QSerialPortInfo reports them. A different source can be installed (tests give their own
// names, descriptions and identifiers; a hosted simulated machine adds its COM ports).
#pragma once

#include <QList>
#include <QString>

#include <functional>

struct SerialPortDescription {
    QString portName;           // system name, e.g. COM3 or ttyS0
    QString description;        // driver's description text
    bool hasVendorId = false;
    quint16 vendorId = 0;
    bool hasProductId = false;
    quint16 productId = 0;
};

using SerialPortSource = std::function<QList<SerialPortDescription>()>;

// The ports of the current source, in the order it gives them.
QList<SerialPortDescription> availableSerialPorts();

// Installs another source; an empty function restores the machine's own ports.
void setSerialPortSource(SerialPortSource source);

// The machine's serial ports from QSerialPortInfo.
QList<SerialPortDescription> systemSerialPorts();
