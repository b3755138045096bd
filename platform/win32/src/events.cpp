// Events, WaitForSingleObject and Sleep, all in machine time.
#include "objects.h"

#include <koru_machine/machine.h>

using namespace koru::win32;

extern "C" HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                                      LPCWSTR lpName)
{
    (void)lpEventAttributes; // security on unnamed events has no effect here
    ProcessState *process = currentProcess();
    if (process == nullptr)
        return nullptr;
    if (lpName != nullptr && lpName[0] != 0) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    auto event = std::make_shared<EventObject>();
    event->signal.manualReset = bManualReset != FALSE;
    event->signal.set.store(bInitialState != FALSE);
    SetLastError(ERROR_SUCCESS);
    return process->insert(std::move(event));
}

namespace {

BOOL setEventState(HANDLE hEvent, bool set)
{
    std::shared_ptr<EventObject> event = eventOf(hEvent);
    if (!event)
        return FALSE;
    koru::machine::Machine &machine = currentProcess()->kernel.machine();
    if (set) {
        koru::machine::ProcessorGuard guard(machine.lock());
        event->signal.raise(machine);
    } else {
        event->signal.set.store(false, std::memory_order_release);
    }
    return TRUE;
}

} // namespace

extern "C" BOOL WINAPI SetEvent(HANDLE hEvent) { return setEventState(hEvent, true); }

extern "C" BOOL WINAPI ResetEvent(HANDLE hEvent) { return setEventState(hEvent, false); }

extern "C" DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds)
{
    ProcessState *process = currentProcess();
    if (process == nullptr)
        return WAIT_FAILED;
    std::shared_ptr<Object> object = process->find(hHandle);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    Signal *waitable = object->waitable();
    if (waitable == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    Signal &signal = *waitable;
    const std::string what = process->imageName + ": WaitForSingleObject(" +
                             std::to_string(reinterpret_cast<std::uintptr_t>(hHandle)) + ")";
    return waitForSignal(process->kernel, signal, dwMilliseconds, what) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

extern "C" void WINAPI Sleep(DWORD dwMilliseconds)
{
    ProcessState *process = currentProcess();
    if (process == nullptr)
        return;
    if (dwMilliseconds == 0) {
        std::this_thread::yield();
        return;
    }
    Signal never; // a sleep is a wait that only its time-out ends
    waitForSignal(process->kernel, never, dwMilliseconds, process->imageName + ": Sleep");
}
