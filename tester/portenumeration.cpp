#include "portenumeration.h"

#include <QSerialPortInfo>

namespace {

SerialPortSource &currentSource()
{
    static SerialPortSource source;
    return source;
}

} // namespace

QList<SerialPortDescription> systemSerialPorts()
{
    QList<SerialPortDescription> ports;
    const auto infos = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &info : infos) {
        SerialPortDescription port;
        port.portName = info.portName();
        port.description = info.description();
        port.hasVendorId = info.hasVendorIdentifier();
        port.vendorId = info.vendorIdentifier();
        port.hasProductId = info.hasProductIdentifier();
        port.productId = info.productIdentifier();
        ports.append(port);
    }
    return ports;
}

QList<SerialPortDescription> availableSerialPorts()
{
    const SerialPortSource &source = currentSource();
    return source ? source() : systemSerialPorts();
}

void setSerialPortSource(SerialPortSource source)
{
    currentSource() = std::move(source);
}
