// The register image a port keeps across a power-down.
#include "uart_power.h"
#include "uart_program.h"
#include "uart_registers.h"

namespace {

constexpr ULONG SavedOrder[] = {
    UartReg::LCR, UartReg::MCR,  UartReg::MODE, UartReg::EFR,    UartReg::XON1,  UartReg::XON2,  UartReg::XOFF1,
    UartReg::XOFF2, UartReg::FCTL, UartReg::TXTRIG, UartReg::RXTRIG, UartReg::FCL, UartReg::FCH, UartReg::CLKSEL,
    UartReg::TXLVL, UartReg::DLL, UartReg::DLM,  UartReg::IER,    UartReg::INTGATE,
};
constexpr ULONG SavedCount = sizeof(SavedOrder) / sizeof(SavedOrder[0]);
static_assert(SavedCount <= SavedRegisterCount, "the image fits the port's record");

} // namespace

void SaveUartRegisters(PortExtension *port, UartSaveMode mode)
{
    if (port->Registers == nullptr)
        return;
    for (ULONG i = 0; i < SavedCount; ++i)
        port->SavedRegisters[i] = ReadUart(port, SavedOrder[i]);
    port->SavedRegistersValid = 1;
    if (mode == UartSaveStopClock) {
        WriteUart(port, UartReg::DLL, 0);
        WriteUart(port, UartReg::DLM, 0);
    }
}

void RestoreUartRegisters(PortExtension *port)
{
    if (port->Registers == nullptr)
        return;
    const UCHAR shadow = port->IerShadow;
    InitializeUart(port);
    if (!port->SavedRegistersValid)
        return;
    for (ULONG i = 0; i < SavedCount; ++i) {
        if (SavedOrder[i] == UartReg::TXLVL)
            continue; // written, this offset is SAMPLE: InitializeUart programmed it from CurrentBaud
        // A port that is not open keeps its interrupts off whatever an image taken while it was
        // open says: the service attends open ports only, and a source it never reads would
        // hold the card's line up.
        const UCHAR value = SavedOrder[i] == UartReg::IER && !port->IsOpen ? 0 : port->SavedRegisters[i];
        WriteUart(port, SavedOrder[i], value);
    }
    // The interrupt enable the port keeps while open is the one the image brought back, not
    // InitializeUart's; and an event character set before the power-down is compared again
    // (the compare registers are not in the image: the character register cannot be read).
    port->IerShadow = shadow;
    if ((shadow & IerEventChar) != 0 && port->SpecialChars.EventChar != 0) {
        WriteUart(port, UartReg::SPCHAR, port->SpecialChars.EventChar);
        SetUartBits(port, UartReg::SPCTL, SpCtlCompare);
    }
}
