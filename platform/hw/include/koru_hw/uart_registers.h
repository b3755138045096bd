// Offsets of a UART channel's registers in its 512-byte slice of the card window, and the
// bits the model gives meaning to.
#pragma once

#include <cstdint>

namespace koru::hw::uart {

constexpr std::uint32_t SliceSize = 0x200;

enum Offset : std::uint32_t {
    Data = 0x00,    // write: transmit holding register; read: last character received
    Ier = 0x01,
    Fcr = 0x02,
    Lcr = 0x03,
    Mcr = 0x04,
    Lsr = 0x05,
    Msr = 0x06,
    Mode = 0x07,
    Dll = 0x08,
    Dlm = 0x09,
    Efr = 0x0A,
    Xon1 = 0x0B,
    Xon2 = 0x0C,
    Xoff1 = 0x0D,
    Xoff2 = 0x0E,
    Fctl = 0x0F,
    TxTrig = 0x10,
    RxTrig = 0x11,
    Fcl = 0x12,
    Fch = 0x13,
    ClkSel = 0x14,
    RxLvl = 0x15,
    Sample = 0x16,  // write: SAMPLE; read: TXLVL
    TxLvl = 0x16,
    Xstat = 0x17,
    IntGate = 0x18,
    IntSrc = 0x1C,
    TxOvr1 = 0x24,
    TxOvr2 = 0x25,
    SpChar = 0x28,
    SpCtl = 0x2C,
    Rs485 = 0x2F,
    GpioData = 0x50,
    GpioDir = 0x53,
    FifoWindow = 0x100,
    FifoWindowEnd = 0x180, // one past the burst window
    FifoLsr = 0x180,
};

// IER
constexpr std::uint8_t IerRxData = 0x01;      // receive data at trigger and receive time-out
constexpr std::uint8_t IerTx = 0x02;          // transmit FIFO below its trigger
constexpr std::uint8_t IerLineStatus = 0x04;
constexpr std::uint8_t IerModem = 0x08;
constexpr std::uint8_t IerSpecial = 0x10;
constexpr std::uint8_t IerInBand = 0x20;      // XON/XOFF received
constexpr std::uint8_t IerAutoFlow = 0x40;    // automatic RTS/CTS changed state

// INTSRC
constexpr std::uint8_t SrcRxData = 0x02;
constexpr std::uint8_t SrcLineStatus = 0x04;
constexpr std::uint8_t SrcRxTimeout = 0x08;
constexpr std::uint8_t SrcTx = 0x10;
constexpr std::uint8_t SrcModem = 0x20;
constexpr std::uint8_t SrcSpecial = 0x40;
constexpr std::uint8_t SrcFlowState = 0x80;

// LSR / XSTAT / FIFOLSR
constexpr std::uint8_t LsrDataReady = 0x01;
constexpr std::uint8_t LsrOverrun = 0x02;
constexpr std::uint8_t LsrParity = 0x04;
constexpr std::uint8_t LsrFraming = 0x08;
constexpr std::uint8_t LsrBreak = 0x10;
constexpr std::uint8_t LsrTxFifoEmpty = 0x20;
constexpr std::uint8_t LsrTxIdle = 0x40;
constexpr std::uint8_t LsrFifoError = 0x80;

// MCR
constexpr std::uint8_t McrDtr = 0x01;
constexpr std::uint8_t McrRts = 0x02;
constexpr std::uint8_t McrOut1 = 0x04;
constexpr std::uint8_t McrOut2 = 0x08;
constexpr std::uint8_t McrLoopback = 0x10;

// MSR
constexpr std::uint8_t MsrDeltaCts = 0x01;
constexpr std::uint8_t MsrDeltaDsr = 0x02;
constexpr std::uint8_t MsrTrailingRi = 0x04;
constexpr std::uint8_t MsrDeltaDcd = 0x08;
constexpr std::uint8_t MsrCts = 0x10;
constexpr std::uint8_t MsrDsr = 0x20;
constexpr std::uint8_t MsrRi = 0x40;
constexpr std::uint8_t MsrDcd = 0x80;

// LCR
constexpr std::uint8_t LcrBreak = 0x40;

// MODE
constexpr std::uint8_t ModeAutoDsr = 0x02;
constexpr std::uint8_t ModeRs485Direction = 0x04;
constexpr std::uint8_t ModeTxEnable = 0x40;
constexpr std::uint8_t ModeRxEnable = 0x80;

// EFR
constexpr std::uint8_t EfrRecognizeXon2 = 0x01;  // XON2/XOFF2 received act on the transmitter
constexpr std::uint8_t EfrRecognizeXon1 = 0x02;  // XON1/XOFF1 received act on the transmitter
constexpr std::uint8_t EfrSendXon2 = 0x04;       // receiver thresholds send XOFF2/XON2
constexpr std::uint8_t EfrSendXon1 = 0x08;       // receiver thresholds send XOFF1/XON1
constexpr std::uint8_t EfrSpecial = 0x20;
constexpr std::uint8_t EfrAutoRts = 0x40;
constexpr std::uint8_t EfrAutoCts = 0x80;

// FCR
constexpr std::uint8_t FcrRxReset = 0x02;
constexpr std::uint8_t FcrTxReset = 0x04;

// SPCTL
constexpr std::uint8_t SpCtlEnable = 0x01;

constexpr unsigned FifoSize = 128;

} // namespace koru::hw::uart
