// The exchange with the card's board-ID controller: a software-clocked serial transfer through
// the GPIO registers of the port's own window, and the board ID in the upper bits of the data
// register.
#include "board_id.h"
#include "../io/uart_registers.h"

#include <koru/card_models.h>

namespace {

// Lets the controller see each level: a short busy delay after every access.
void ShortDelay()
{
    volatile ULONG count = 10;
    while (count != 0)
        count = count - 1;
}

void WriteGpio(PortExtension *port, ULONG reg, UCHAR value)
{
    WriteUart(port, reg, value);
    ShortDelay();
}

UCHAR ReceiveCardByte(PortExtension *port)
{
    UCHAR value = 0;
    for (int bit = 7; bit >= 0; --bit) {
        WriteGpio(port, BoardIdReg::Data, 0);
        WriteGpio(port, BoardIdReg::Data, BoardIdClock);
        const UCHAR sample = ReadUart(port, BoardIdReg::Data);
        value = static_cast<UCHAR>((value << 1) | ((sample & BoardIdDataFromCard) ? 1 : 0));
    }
    return value;
}

UCHAR QueryInterfaceModes(PortExtension *port)
{
    WriteUart(port, BoardIdReg::Direction, BoardIdDirectionTalk);
    WriteGpio(port, BoardIdReg::Data, 0);
    SendCardByte(port, InterfaceQueryFirst);
    SendCardByte(port, InterfaceQuerySecond);
    const UCHAR answer = ReceiveCardByte(port);
    WriteUart(port, BoardIdReg::Direction, BoardIdDirectionIdle);
    WriteGpio(port, BoardIdReg::Data, 0xFF);
    return answer;
}

} // namespace

NTSTATUS SendCardByte(PortExtension *port, UCHAR value)
{
    for (int bit = 7; bit >= 0; --bit) {
        WriteGpio(port, BoardIdReg::Data, 0);
        WriteGpio(port, BoardIdReg::Data,
                  ((value >> bit) & 1) ? static_cast<UCHAR>(BoardIdClock | BoardIdDataToCard) : BoardIdClock);
        WriteGpio(port, BoardIdReg::Data, 0);
    }
    return STATUS_SUCCESS;
}

UCHAR DecodeInterfaceMode(UCHAR answer, ULONG portIndex)
{
    // The answer has two bits for each of four ports: an 8-port card's upper ports answer
    // through their own windows for their own group, so the place in the answer is the
    // port's index within its group.
    const ULONG k = portIndex % 4;
    const bool a = ((answer >> (2 * k)) & 1) != 0;
    const bool b = ((answer >> (2 * k + 1)) & 1) != 0;
    if (a && !b)
        return InterfaceRs232;
    if (!a && !b)
        return InterfaceRs422;
    if (!a && b)
        return InterfaceRs485;
    return InterfaceNone;
}

NTSTATUS ReadInterfaceMode(PortExtension *port)
{
    if (port->Registers == nullptr)
        return STATUS_SUCCESS;
    UCHAR previous = 0;
    UCHAR reading = 0;
    for (ULONG attempt = 0; attempt < InterfaceQueryAttempts; ++attempt) {
        reading = QueryInterfaceModes(port);
        if (reading == previous && reading != 0)
            break;
        previous = reading;
    }
    UCHAR mode = DecodeInterfaceMode(reading, port->PortIndex);
    // The RS232-CARD reports RS-232 on every port, whatever its controller answers.
    if (port->CardPciId == ((static_cast<ULONG>(koru::CardTypeRs232Card) << 16) | koru::CardVendorId))
        mode = InterfaceRs232;
    port->InterfaceMode = mode;
    return STATUS_SUCCESS;
}

NTSTATUS ReadBoardId(PortExtension *port)
{
    if (port->Registers == nullptr)
        return STATUS_SUCCESS;
    WriteUart(port, BoardIdReg::Direction, BoardIdDirectionIdle);
    port->BoardId = static_cast<UCHAR>(ReadUart(port, BoardIdReg::Data) >> 4);
    return STATUS_SUCCESS;
}
