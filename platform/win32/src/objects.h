// What a handle of the user-mode layer stands for (events and files), the per-process handle
// table, and the helpers every call shares: the current process, the last error, waits in
// machine time. Internal to the layer.
#pragma once

#include <windows.h>

#include <koru_kernel/kernel.h>
#include <koru_kernel/native_io.h>
#include <koru_machine/machine.h>
#include <koru_win32/process.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace koru::win32 {

// A signalled state that machine waits watch. Set and reset from any thread; a waiter takes
// it under the processor lock (an auto-reset signal lets exactly one waiter through).
struct Signal {
    std::atomic<bool> set{false};
    bool manualReset = true;

    // Sets the signal and wakes the machine waits on it (their key is the signal). Called with
    // the processor lock held, so that a waiter never sees the signal set before it is woken.
    void raise(koru::machine::Machine &machine)
    {
        set.store(true, std::memory_order_release);
        machine.wake(this);
    }

    // True when the signal is set; an auto-reset signal is cleared by the taking.
    bool take()
    {
        if (manualReset)
            return set.load(std::memory_order_acquire);
        bool expected = true;
        return set.compare_exchange_strong(expected, false, std::memory_order_acq_rel);
    }
};

struct Object {
    enum class Kind { Event, File, Key, Process, Thread, ServiceManager, Service };
    explicit Object(Kind k) : kind(k) {}
    virtual ~Object() = default;
    // What a wait on the handle watches; null for objects that cannot be waited on.
    virtual Signal *waitable() { return nullptr; }
    const Kind kind;
};

struct EventObject final : Object {
    EventObject() : Object(Kind::Event) {}
    Signal *waitable() override { return &signal; }
    Signal signal;
};

// One request started on a file and not yet ended. The request is null until its start has
// returned; a cancel asked before that is remembered and carried out then.
struct PendingIo {
    std::shared_ptr<koru::kernel::NativeRequest> request;
    std::thread::id thread; // who started it (CancelIo cancels only the caller's own)
    LPOVERLAPPED overlapped = nullptr;
    bool done = false;
    bool cancelAsked = false;
};

struct FileObject final : Object {
    FileObject() : Object(Kind::File) {}
    ~FileObject() override;
    Signal *waitable() override { return &completion; }

    bool isDevice() const { return native != nullptr; }

    bool overlapped = false; // opened with FILE_FLAG_OVERLAPPED
    // A device: its open through the native I/O entry (null once closed), and the entry of the
    // process that opened it, which every request on the handle goes through.
    std::shared_ptr<koru::kernel::NativeFile> native;
    std::shared_ptr<koru::kernel::NativeIo> io;
    // A file on the machine's drive: its kernel file handle and the file position.
    HANDLE kernelFile = nullptr;
    LONGLONG position = 0;

    // Set when a request on the file ends, reset when one starts (what a wait on the file
    // handle watches).
    Signal completion;

    std::mutex pendingLock; // guards `pending`; never held while taking the processor lock
    std::list<std::shared_ptr<PendingIo>> pending;

    // Ends the open (cleanup and close of a device, ZwClose of a file); the status of it.
    NTSTATUS close();
};

// The access token of a process that runs as `caller`.
koru::kernel::AccessToken tokenOf(Caller caller);

struct ProcessState {
    ProcessState(koru::kernel::Kernel &k, std::string image, Caller who)
        : kernel(k), imageName(std::move(image)), caller(who),
          io(std::make_shared<koru::kernel::NativeIo>(tokenOf(who)))
    {
    }

    koru::kernel::Kernel &kernel;
    const std::string imageName;
    const Caller caller;
    // The native I/O entry as this process's caller: its device opens carry the token.
    const std::shared_ptr<koru::kernel::NativeIo> io;

    // Set for the processes the machine runs (CreateProcessW, services): their id and command
    // line, and whether they are being ended (their threads' waits then end them).
    std::uint32_t processId = 0;
    std::u16string commandLine;
    std::atomic<bool> terminating{false};

    mutable std::mutex lock; // guards the handle table and the current directory
    std::string currentDirectory = "C:\\";
    std::map<std::uintptr_t, std::shared_ptr<Object>> handles;
    std::uintptr_t nextHandle = 4; // handle values are multiples of 4 and never reused

    HANDLE insert(std::shared_ptr<Object> object);
    std::shared_ptr<Object> find(HANDLE handle) const;
    std::shared_ptr<Object> remove(HANDLE handle);
};

// The calling thread's process; null (with ERROR_NOT_READY as the last error) when none.
ProcessState *currentProcess();

// Sets the last error and returns FALSE (or the value given).
BOOL fail(DWORD error);
HANDLE failHandle(DWORD error);

// The Win32 error of a kernel status, as Windows maps it (ERROR_MR_MID_NOT_FOUND when there
// is none).
DWORD errorFromStatus(NTSTATUS status);

// The object behind `handle` in the current process, of the kind asked for; null with
// ERROR_INVALID_HANDLE set when there is none.
std::shared_ptr<FileObject> fileOf(HANDLE handle);
std::shared_ptr<EventObject> eventOf(HANDLE handle);

// Waits (a machine wait) until `signal` can be taken or `milliseconds` of machine time have
// passed (INFINITE: no limit). True when taken. A wait of a thread whose process is being ended
// ends the thread (ThreadTerminated).
bool waitForSignal(koru::kernel::Kernel &kernel, Signal &signal, DWORD milliseconds, const std::string &what);

// Unwinds a thread of a process that is being ended, from the wait it was in to the start of
// the thread (what TerminateProcess does to a thread on Windows).
struct ThreadTerminated {
};
// Throws ThreadTerminated when the calling thread's process is being ended.
void endIfTerminating();

} // namespace koru::win32
