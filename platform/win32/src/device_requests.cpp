// Device requests of the user-mode layer over the native I/O entry.
#include "device_requests.h"

#include <koru_machine/machine.h>

#include <algorithm>
#include <vector>

namespace koru::win32 {

namespace {

void storeResult(LPOVERLAPPED overlapped, NTSTATUS status, ULONG_PTR information)
{
    overlapped->InternalHigh = information;
    __atomic_store_n(&overlapped->Internal, static_cast<ULONG_PTR>(static_cast<LONG_PTR>(status)), __ATOMIC_RELEASE);
}

BOOL endedWith(NTSTATUS status, ULONG_PTR information, LPDWORD transferred)
{
    if (transferred != nullptr)
        *transferred = static_cast<DWORD>(information);
    if (!NT_SUCCESS(status))
        return fail(errorFromStatus(status));
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

} // namespace

NTSTATUS openDevice(ProcessState &process, const std::u16string &ntName, ACCESS_MASK access, ULONG shareMode,
                    ULONG createOptions, std::shared_ptr<koru::kernel::NativeFile> *file)
{
    // The process's own entry: the I/O manager checks its token against the device's security
    // descriptor, so a caller the device refuses gets STATUS_ACCESS_DENIED and the driver sees
    // nothing.
    return process.io->open(ntName, access, shareMode, file, createOptions);
}

BOOL runDeviceRequest(const std::shared_ptr<FileObject> &file, LPOVERLAPPED overlapped,
                      LPDWORD transferred, const StartRequest &start)
{
    if (file->overlapped && overlapped == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    if (overlapped == nullptr && transferred == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    std::shared_ptr<EventObject> event;
    if (overlapped != nullptr && overlapped->hEvent != nullptr) {
        event = eventOf(overlapped->hEvent);
        if (!event)
            return FALSE;
    }
    if (transferred != nullptr)
        *transferred = 0;

    // The request resets the caller's event and the file's signal when it starts.
    if (event)
        event->signal.set.store(false);
    file->completion.set.store(false);
    if (overlapped != nullptr)
        storeResult(overlapped, STATUS_PENDING, 0);

    auto pending = std::make_shared<PendingIo>();
    pending->thread = std::this_thread::get_id();
    pending->overlapped = overlapped;
    {
        std::lock_guard<std::mutex> guard(file->pendingLock);
        file->pending.push_back(pending);
    }
    // Runs where the request completes (processor lock held): records the result where the
    // caller looks for it, then signals.
    koru::kernel::NativeCompletion done = [file, pending, event, overlapped](NTSTATUS status, ULONG_PTR information) {
        if (overlapped != nullptr)
            storeResult(overlapped, status, information);
        {
            std::lock_guard<std::mutex> guard(file->pendingLock);
            pending->done = true;
            file->pending.remove(pending);
        }
        koru::machine::Machine &machine = koru::kernel::Kernel::current()->machine();
        file->completion.raise(machine);
        if (event)
            event->signal.raise(machine);
        // GetOverlappedResult waits on the record itself when a shared signal let it through.
        if (overlapped != nullptr)
            machine.wake(overlapped);
    };

    std::shared_ptr<koru::kernel::NativeRequest> request = start(std::move(done));
    bool cancelNow = false;
    {
        std::lock_guard<std::mutex> guard(file->pendingLock);
        if (!request) {
            file->pending.remove(pending);
        } else {
            pending->request = request;
            cancelNow = pending->cancelAsked && !pending->done;
        }
    }
    if (!request) {
        // No request could be made: the device is gone, or the kernel is out of resources.
        const NTSTATUS status = STATUS_NO_SUCH_DEVICE;
        if (overlapped != nullptr)
            storeResult(overlapped, status, 0);
        return fail(errorFromStatus(status));
    }
    if (cancelNow)
        file->io->cancel(request);

    if (overlapped != nullptr && file->overlapped) {
        if (!koru::kernel::NativeIo::done(request))
            return fail(ERROR_IO_PENDING);
        const koru::kernel::NativeResult result = koru::kernel::NativeIo::result(request);
        return endedWith(result.status, result.information, transferred);
    }
    const koru::kernel::NativeResult result = file->io->wait(request);
    return endedWith(result.status, result.information, transferred);
}

NTSTATUS controlAndWait(FileObject &file, ULONG code, const void *input, ULONG inputLength, void *output,
                        ULONG outputLength, ULONG_PTR *information)
{
    if (!file.native)
        return STATUS_INVALID_DEVICE_REQUEST;
    const koru::kernel::NativeResult result =
        file.io->deviceControl(file.native, code, input, inputLength, output, outputLength);
    if (information != nullptr)
        *information = result.information;
    return result.status;
}

std::size_t cancelRequests(FileObject &file, std::optional<std::thread::id> thread, LPOVERLAPPED overlapped)
{
    std::vector<std::shared_ptr<koru::kernel::NativeRequest>> toCancel;
    std::size_t asked = 0;
    {
        std::lock_guard<std::mutex> guard(file.pendingLock);
        for (const std::shared_ptr<PendingIo> &pending : file.pending) {
            if (thread && pending->thread != *thread)
                continue;
            if (overlapped != nullptr && pending->overlapped != overlapped)
                continue;
            ++asked;
            if (pending->request)
                toCancel.push_back(pending->request);
            else
                pending->cancelAsked = true;
        }
    }
    for (const auto &request : toCancel)
        file.io->cancel(request);
    return asked;
}

NTSTATUS FileObject::close()
{
    if (native) {
        std::shared_ptr<koru::kernel::NativeFile> open = std::move(native);
        native.reset();
        return io->close(open);
    }
    if (kernelFile != nullptr) {
        koru::kernel::Kernel *kernel = koru::kernel::Kernel::current();
        HANDLE handle = kernelFile;
        kernelFile = nullptr;
        if (kernel == nullptr)
            return STATUS_SUCCESS; // the machine is down: its handles went with it
        koru::machine::ProcessorGuard guard(kernel->machine().lock());
        return ZwClose(handle);
    }
    return STATUS_SUCCESS;
}

FileObject::~FileObject() { close(); }

} // namespace koru::win32
