// The communications API as the serial control requests of the port's driver, in the order
// and with the buffers Windows sends them.
#include "device_requests.h"

namespace koru::win32 {

namespace {

// The port behind `handle`: a device file; null with the last error set otherwise (an event
// or a disk file does not take serial control requests).
std::shared_ptr<FileObject> portOf(HANDLE handle)
{
    std::shared_ptr<FileObject> file = fileOf(handle);
    if (file && !file->isDevice()) {
        fail(ERROR_INVALID_FUNCTION);
        return nullptr;
    }
    return file;
}

// One request that ends the call: TRUE, or FALSE with the port's error.
BOOL control(HANDLE handle, ULONG code, const void *input = nullptr, ULONG inputLength = 0, void *output = nullptr,
             ULONG outputLength = 0)
{
    std::shared_ptr<FileObject> port = portOf(handle);
    if (!port)
        return FALSE;
    const NTSTATUS status = controlAndWait(*port, code, input, inputLength, output, outputLength);
    if (!NT_SUCCESS(status))
        return fail(errorFromStatus(status));
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// What SetCommState reads first and puts back when the port refuses a setting.
struct PortSettings {
    SERIAL_BAUD_RATE baud{};
    SERIAL_LINE_CONTROL line{};
    SERIAL_CHARS chars{};
    SERIAL_HANDFLOW handflow{};
};

NTSTATUS readSettings(FileObject &port, PortSettings &s)
{
    NTSTATUS status = controlAndWait(port, IOCTL_SERIAL_GET_BAUD_RATE, nullptr, 0, &s.baud, sizeof s.baud);
    if (NT_SUCCESS(status))
        status = controlAndWait(port, IOCTL_SERIAL_GET_LINE_CONTROL, nullptr, 0, &s.line, sizeof s.line);
    if (NT_SUCCESS(status))
        status = controlAndWait(port, IOCTL_SERIAL_GET_CHARS, nullptr, 0, &s.chars, sizeof s.chars);
    if (NT_SUCCESS(status))
        status = controlAndWait(port, IOCTL_SERIAL_GET_HANDFLOW, nullptr, 0, &s.handflow, sizeof s.handflow);
    return status;
}

void restoreSettings(FileObject &port, const PortSettings &s)
{
    controlAndWait(port, IOCTL_SERIAL_SET_BAUD_RATE, &s.baud, sizeof s.baud, nullptr, 0);
    controlAndWait(port, IOCTL_SERIAL_SET_LINE_CONTROL, &s.line, sizeof s.line, nullptr, 0);
    controlAndWait(port, IOCTL_SERIAL_SET_CHARS, &s.chars, sizeof s.chars, nullptr, 0);
    controlAndWait(port, IOCTL_SERIAL_SET_HANDFLOW, &s.handflow, sizeof s.handflow, nullptr, 0);
}

// The DCB's handshake fields as the port's handshake and flow replacement.
SERIAL_HANDFLOW handflowOf(const DCB &dcb)
{
    SERIAL_HANDFLOW h{};
    switch (dcb.fDtrControl) {
    case DTR_CONTROL_ENABLE: h.ControlHandShake |= SERIAL_DTR_CONTROL; break;
    case DTR_CONTROL_HANDSHAKE: h.ControlHandShake |= SERIAL_DTR_HANDSHAKE; break;
    default: break;
    }
    if (dcb.fOutxCtsFlow)
        h.ControlHandShake |= SERIAL_CTS_HANDSHAKE;
    if (dcb.fOutxDsrFlow)
        h.ControlHandShake |= SERIAL_DSR_HANDSHAKE;
    if (dcb.fDsrSensitivity)
        h.ControlHandShake |= SERIAL_DSR_SENSITIVITY;
    if (dcb.fAbortOnError)
        h.ControlHandShake |= SERIAL_ERROR_ABORT;

    if (dcb.fOutX)
        h.FlowReplace |= SERIAL_AUTO_TRANSMIT;
    if (dcb.fInX)
        h.FlowReplace |= SERIAL_AUTO_RECEIVE;
    if (dcb.fErrorChar)
        h.FlowReplace |= SERIAL_ERROR_CHAR;
    if (dcb.fNull)
        h.FlowReplace |= SERIAL_NULL_STRIPPING;
    switch (dcb.fRtsControl) {
    case RTS_CONTROL_ENABLE: h.FlowReplace |= SERIAL_RTS_CONTROL; break;
    case RTS_CONTROL_HANDSHAKE: h.FlowReplace |= SERIAL_RTS_HANDSHAKE; break;
    case RTS_CONTROL_TOGGLE: h.FlowReplace |= SERIAL_TRANSMIT_TOGGLE; break;
    default: break;
    }
    if (dcb.fTXContinueOnXoff)
        h.FlowReplace |= SERIAL_XOFF_CONTINUE;
    h.XonLimit = dcb.XonLim;
    h.XoffLimit = dcb.XoffLim;
    return h;
}

void dcbFrom(const PortSettings &s, DCB &dcb)
{
    dcb = DCB{};
    dcb.DCBlength = sizeof(DCB);
    dcb.BaudRate = s.baud.BaudRate;
    dcb.fBinary = 1;
    dcb.fParity = s.line.Parity != NOPARITY ? 1 : 0;

    const ULONG shake = s.handflow.ControlHandShake;
    const ULONG replace = s.handflow.FlowReplace;
    dcb.fOutxCtsFlow = (shake & SERIAL_CTS_HANDSHAKE) != 0;
    dcb.fOutxDsrFlow = (shake & SERIAL_DSR_HANDSHAKE) != 0;
    switch (shake & SERIAL_DTR_MASK) {
    case SERIAL_DTR_CONTROL: dcb.fDtrControl = DTR_CONTROL_ENABLE; break;
    case SERIAL_DTR_HANDSHAKE: dcb.fDtrControl = DTR_CONTROL_HANDSHAKE; break;
    default: dcb.fDtrControl = DTR_CONTROL_DISABLE; break;
    }
    dcb.fDsrSensitivity = (shake & SERIAL_DSR_SENSITIVITY) != 0;
    dcb.fAbortOnError = (shake & SERIAL_ERROR_ABORT) != 0;
    dcb.fTXContinueOnXoff = (replace & SERIAL_XOFF_CONTINUE) != 0;
    dcb.fOutX = (replace & SERIAL_AUTO_TRANSMIT) != 0;
    dcb.fInX = (replace & SERIAL_AUTO_RECEIVE) != 0;
    dcb.fErrorChar = (replace & SERIAL_ERROR_CHAR) != 0;
    dcb.fNull = (replace & SERIAL_NULL_STRIPPING) != 0;
    switch (replace & SERIAL_RTS_MASK) {
    case SERIAL_RTS_CONTROL: dcb.fRtsControl = RTS_CONTROL_ENABLE; break;
    case SERIAL_RTS_HANDSHAKE: dcb.fRtsControl = RTS_CONTROL_HANDSHAKE; break;
    case SERIAL_TRANSMIT_TOGGLE: dcb.fRtsControl = RTS_CONTROL_TOGGLE; break;
    default: dcb.fRtsControl = RTS_CONTROL_DISABLE; break;
    }
    dcb.XonLim = static_cast<WORD>(s.handflow.XonLimit);
    dcb.XoffLim = static_cast<WORD>(s.handflow.XoffLimit);
    dcb.ByteSize = s.line.WordLength;
    dcb.Parity = s.line.Parity;
    dcb.StopBits = s.line.StopBits;
    dcb.XonChar = static_cast<char>(s.chars.XonChar);
    dcb.XoffChar = static_cast<char>(s.chars.XoffChar);
    dcb.ErrorChar = static_cast<char>(s.chars.ErrorChar);
    dcb.EofChar = static_cast<char>(s.chars.EofChar);
    dcb.EvtChar = static_cast<char>(s.chars.EventChar);
}

// ClearCommError's error bits from the port's.
DWORD commErrorsOf(ULONG errors)
{
    DWORD out = 0;
    if (errors & SERIAL_ERROR_QUEUEOVERRUN)
        out |= CE_RXOVER;
    if (errors & SERIAL_ERROR_OVERRUN)
        out |= CE_OVERRUN;
    if (errors & SERIAL_ERROR_PARITY)
        out |= CE_RXPARITY;
    if (errors & SERIAL_ERROR_FRAMING)
        out |= CE_FRAME;
    if (errors & SERIAL_ERROR_BREAK)
        out |= CE_BREAK;
    return out;
}

static_assert(sizeof(COMMTIMEOUTS) == sizeof(SERIAL_TIMEOUTS), "COMMTIMEOUTS is the port's timeouts");
static_assert(sizeof(COMMPROP) == sizeof(SERIAL_COMMPROP), "COMMPROP is the port's properties");

} // namespace

} // namespace koru::win32

using namespace koru::win32;

extern "C" BOOL WINAPI GetCommState(HANDLE hFile, LPDCB lpDCB)
{
    std::shared_ptr<FileObject> port = portOf(hFile);
    if (!port)
        return FALSE;
    if (lpDCB == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    PortSettings settings;
    const NTSTATUS status = readSettings(*port, settings);
    if (!NT_SUCCESS(status))
        return fail(errorFromStatus(status));
    dcbFrom(settings, *lpDCB);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

extern "C" BOOL WINAPI SetCommState(HANDLE hFile, LPDCB lpDCB)
{
    std::shared_ptr<FileObject> port = portOf(hFile);
    if (!port)
        return FALSE;
    if (lpDCB == nullptr || lpDCB->XonChar == lpDCB->XoffChar)
        return fail(ERROR_INVALID_PARAMETER);
    const DCB &dcb = *lpDCB;

    PortSettings old;
    NTSTATUS status = readSettings(*port, old);
    if (!NT_SUCCESS(status))
        return fail(errorFromStatus(status));

    SERIAL_BAUD_RATE baud{dcb.BaudRate};
    SERIAL_LINE_CONTROL line{dcb.StopBits, dcb.Parity, dcb.ByteSize};
    // The break character has no place in a DCB: the port keeps its own.
    SERIAL_CHARS chars{static_cast<UCHAR>(dcb.EofChar), static_cast<UCHAR>(dcb.ErrorChar), old.chars.BreakChar,
                       static_cast<UCHAR>(dcb.EvtChar), static_cast<UCHAR>(dcb.XonChar),
                       static_cast<UCHAR>(dcb.XoffChar)};
    SERIAL_HANDFLOW handflow = handflowOf(dcb);

    status = controlAndWait(*port, IOCTL_SERIAL_SET_BAUD_RATE, &baud, sizeof baud, nullptr, 0);
    if (NT_SUCCESS(status)) {
        // The lines a DCB fixes by hand. The port refuses to change a line that its current
        // handshake drives; the handshake set below takes over that line, so such a refusal
        // does not fail the call.
        if (dcb.fRtsControl == RTS_CONTROL_ENABLE || dcb.fRtsControl == RTS_CONTROL_DISABLE)
            controlAndWait(*port, dcb.fRtsControl == RTS_CONTROL_ENABLE ? IOCTL_SERIAL_SET_RTS : IOCTL_SERIAL_CLR_RTS,
                           nullptr, 0, nullptr, 0);
        if (dcb.fDtrControl == DTR_CONTROL_ENABLE || dcb.fDtrControl == DTR_CONTROL_DISABLE)
            controlAndWait(*port, dcb.fDtrControl == DTR_CONTROL_ENABLE ? IOCTL_SERIAL_SET_DTR : IOCTL_SERIAL_CLR_DTR,
                           nullptr, 0, nullptr, 0);
        status = controlAndWait(*port, IOCTL_SERIAL_SET_LINE_CONTROL, &line, sizeof line, nullptr, 0);
    }
    if (NT_SUCCESS(status))
        status = controlAndWait(*port, IOCTL_SERIAL_SET_CHARS, &chars, sizeof chars, nullptr, 0);
    if (NT_SUCCESS(status))
        status = controlAndWait(*port, IOCTL_SERIAL_SET_HANDFLOW, &handflow, sizeof handflow, nullptr, 0);
    if (!NT_SUCCESS(status)) {
        restoreSettings(*port, old);
        return fail(errorFromStatus(status));
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

extern "C" BOOL WINAPI GetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts)
{
    if (lpCommTimeouts == nullptr && portOf(hFile))
        return fail(ERROR_INVALID_PARAMETER);
    return control(hFile, IOCTL_SERIAL_GET_TIMEOUTS, nullptr, 0, lpCommTimeouts, sizeof(COMMTIMEOUTS));
}

extern "C" BOOL WINAPI SetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts)
{
    if (lpCommTimeouts == nullptr && portOf(hFile))
        return fail(ERROR_INVALID_PARAMETER);
    return control(hFile, IOCTL_SERIAL_SET_TIMEOUTS, lpCommTimeouts, sizeof(COMMTIMEOUTS));
}

extern "C" BOOL WINAPI GetCommProperties(HANDLE hFile, LPCOMMPROP lpCommProp)
{
    if (lpCommProp == nullptr && portOf(hFile))
        return fail(ERROR_INVALID_PARAMETER);
    return control(hFile, IOCTL_SERIAL_GET_PROPERTIES, nullptr, 0, lpCommProp, sizeof(COMMPROP));
}

extern "C" BOOL WINAPI SetupComm(HANDLE hFile, DWORD dwInQueue, DWORD dwOutQueue)
{
    SERIAL_QUEUE_SIZE size{dwInQueue, dwOutQueue};
    return control(hFile, IOCTL_SERIAL_SET_QUEUE_SIZE, &size, sizeof size);
}

extern "C" BOOL WINAPI PurgeComm(HANDLE hFile, DWORD dwFlags)
{
    ULONG mask = dwFlags;
    return control(hFile, IOCTL_SERIAL_PURGE, &mask, sizeof mask);
}

extern "C" BOOL WINAPI ClearCommError(HANDLE hFile, LPDWORD lpErrors, LPCOMSTAT lpStat)
{
    SERIAL_STATUS status{};
    if (!control(hFile, IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &status, sizeof status))
        return FALSE;
    if (lpErrors != nullptr)
        *lpErrors = commErrorsOf(status.Errors);
    if (lpStat != nullptr) {
        *lpStat = COMSTAT{};
        lpStat->fCtsHold = (status.HoldReasons & SERIAL_TX_WAITING_FOR_CTS) != 0;
        lpStat->fDsrHold = (status.HoldReasons & SERIAL_TX_WAITING_FOR_DSR) != 0;
        lpStat->fRlsdHold = (status.HoldReasons & SERIAL_TX_WAITING_FOR_DCD) != 0;
        lpStat->fXoffHold = (status.HoldReasons & SERIAL_TX_WAITING_FOR_XON) != 0;
        lpStat->fXoffSent = (status.HoldReasons & SERIAL_TX_WAITING_XOFF_SENT) != 0;
        lpStat->fEof = status.EofReceived != FALSE;
        lpStat->fTxim = status.WaitForImmediate != FALSE;
        lpStat->cbInQue = status.AmountInInQueue;
        lpStat->cbOutQue = status.AmountInOutQueue;
    }
    return TRUE;
}

extern "C" BOOL WINAPI EscapeCommFunction(HANDLE hFile, DWORD dwFunc)
{
    ULONG code = 0;
    switch (dwFunc) {
    case SETXOFF: code = IOCTL_SERIAL_SET_XOFF; break;
    case SETXON: code = IOCTL_SERIAL_SET_XON; break;
    case SETRTS: code = IOCTL_SERIAL_SET_RTS; break;
    case CLRRTS: code = IOCTL_SERIAL_CLR_RTS; break;
    case SETDTR: code = IOCTL_SERIAL_SET_DTR; break;
    case CLRDTR: code = IOCTL_SERIAL_CLR_DTR; break;
    case SETBREAK: code = IOCTL_SERIAL_SET_BREAK_ON; break;
    case CLRBREAK: code = IOCTL_SERIAL_SET_BREAK_OFF; break;
    default:
        if (!portOf(hFile))
            return FALSE;
        return fail(ERROR_INVALID_PARAMETER);
    }
    return control(hFile, code);
}

extern "C" BOOL WINAPI SetCommBreak(HANDLE hFile) { return control(hFile, IOCTL_SERIAL_SET_BREAK_ON); }

extern "C" BOOL WINAPI ClearCommBreak(HANDLE hFile) { return control(hFile, IOCTL_SERIAL_SET_BREAK_OFF); }

extern "C" BOOL WINAPI GetCommModemStatus(HANDLE hFile, LPDWORD lpModemStat)
{
    if (lpModemStat == nullptr && portOf(hFile))
        return fail(ERROR_INVALID_PARAMETER);
    ULONG status = 0;
    if (!control(hFile, IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, &status, sizeof status))
        return FALSE;
    // The input lines only: the change bits of the status register are not part of the answer.
    *lpModemStat = status & (MS_CTS_ON | MS_DSR_ON | MS_RING_ON | MS_RLSD_ON);
    return TRUE;
}

extern "C" BOOL WINAPI SetCommMask(HANDLE hFile, DWORD dwEvtMask)
{
    ULONG mask = dwEvtMask;
    return control(hFile, IOCTL_SERIAL_SET_WAIT_MASK, &mask, sizeof mask);
}

extern "C" BOOL WINAPI GetCommMask(HANDLE hFile, LPDWORD lpEvtMask)
{
    if (lpEvtMask == nullptr && portOf(hFile))
        return fail(ERROR_INVALID_PARAMETER);
    return control(hFile, IOCTL_SERIAL_GET_WAIT_MASK, nullptr, 0, lpEvtMask, sizeof(DWORD));
}

extern "C" BOOL WINAPI WaitCommEvent(HANDLE hFile, LPDWORD lpEvtMask, LPOVERLAPPED lpOverlapped)
{
    std::shared_ptr<FileObject> port = portOf(hFile);
    if (!port)
        return FALSE;
    if (lpEvtMask == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    DWORD returned = 0;
    return runDeviceRequest(port, lpOverlapped, lpOverlapped == nullptr ? &returned : nullptr,
                            [&](koru::kernel::NativeCompletion done) {
                                return port->io->deviceControlAsync(
                                    port->native, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, lpEvtMask, sizeof(DWORD),
                                    std::move(done));
                            });
}

extern "C" BOOL WINAPI TransmitCommChar(HANDLE hFile, char cChar)
{
    UCHAR c = static_cast<UCHAR>(cChar);
    return control(hFile, IOCTL_SERIAL_IMMEDIATE_CHAR, &c, sizeof c);
}
