// CreateFileW, ReadFile, WriteFile, GetOverlappedResult, CancelIo(Ex), DeviceIoControl and
// the file calls: devices through the native I/O entry, files on the machine's drive through
// the kernel's file calls.
#include "device_requests.h"
#include "disk_files.h"
#include "win32_names.h"

#include <koru_store/text.h>

namespace koru::win32 {

namespace {

std::u16string currentDirectoryOf(ProcessState &process)
{
    std::lock_guard<std::mutex> guard(process.lock);
    return koru::store::utf8ToUtf16(process.currentDirectory);
}

// CreateFileW's disposition as a create disposition of the kernel; false when invalid.
bool kernelDisposition(DWORD disposition, ULONG *out)
{
    switch (disposition) {
    case CREATE_NEW: *out = FILE_CREATE; return true;
    case CREATE_ALWAYS: *out = FILE_OVERWRITE_IF; return true;
    case OPEN_EXISTING: *out = FILE_OPEN; return true;
    case OPEN_ALWAYS: *out = FILE_OPEN_IF; return true;
    case TRUNCATE_EXISTING: *out = FILE_OVERWRITE; return true;
    default: return false;
    }
}

HANDLE openDevice(ProcessState &process, const std::u16string &ntName, DWORD access, DWORD shareMode, DWORD flags)
{
    const bool overlapped = (flags & FILE_FLAG_OVERLAPPED) != 0;
    // As Windows opens devices: synchronous I/O unless overlapped, the caller's access plus
    // the rights every open carries.
    const ULONG options = FILE_NON_DIRECTORY_FILE | (overlapped ? 0 : FILE_SYNCHRONOUS_IO_NONALERT);
    std::shared_ptr<koru::kernel::NativeFile> native;
    const NTSTATUS status = openDevice(process, ntName, access | SYNCHRONIZE | FILE_READ_ATTRIBUTES, shareMode,
                                       options, &native);
    if (!NT_SUCCESS(status))
        return failHandle(errorFromStatus(status));
    auto file = std::make_shared<FileObject>();
    file->overlapped = overlapped;
    file->native = std::move(native);
    file->io = process.io;
    SetLastError(ERROR_SUCCESS);
    return process.insert(std::move(file));
}

HANDLE openFile(ProcessState &process, const std::u16string &ntName, DWORD access, DWORD shareMode,
                DWORD disposition, DWORD flags)
{
    ULONG kernelCreate = 0;
    if (!kernelDisposition(disposition, &kernelCreate))
        return failHandle(ERROR_INVALID_PARAMETER);
    if (disposition == TRUNCATE_EXISTING && (access & (GENERIC_WRITE | FILE_WRITE_DATA)) == 0)
        return failHandle(ERROR_INVALID_PARAMETER);
    ULONG options = FILE_NON_DIRECTORY_FILE;
    ACCESS_MASK rights = access | SYNCHRONIZE | FILE_READ_ATTRIBUTES;
    if ((flags & FILE_FLAG_DELETE_ON_CLOSE) != 0) {
        options |= FILE_DELETE_ON_CLOSE;
        rights |= DELETE;
    }
    if ((flags & FILE_FLAG_WRITE_THROUGH) != 0)
        options |= FILE_WRITE_THROUGH;
    if ((flags & FILE_FLAG_SEQUENTIAL_SCAN) != 0)
        options |= FILE_SEQUENTIAL_ONLY;
    if ((flags & FILE_FLAG_RANDOM_ACCESS) != 0)
        options |= FILE_RANDOM_ACCESS;

    const DiskOpen opened = openDiskFile(process.kernel, ntName, rights, shareMode, kernelCreate, options);
    if (!NT_SUCCESS(opened.status)) {
        // An existing file refused by CREATE_NEW is reported as such.
        if (opened.status == STATUS_OBJECT_NAME_COLLISION)
            return failHandle(ERROR_FILE_EXISTS);
        return failHandle(errorFromStatus(opened.status));
    }
    auto file = std::make_shared<FileObject>();
    file->overlapped = (flags & FILE_FLAG_OVERLAPPED) != 0;
    file->kernelFile = opened.handle;
    // CREATE_ALWAYS and OPEN_ALWAYS tell the caller that the file was there already.
    const bool existed = opened.information == FILE_OPENED || opened.information == FILE_OVERWRITTEN;
    SetLastError((disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) && existed ? ERROR_ALREADY_EXISTS
                                                                                          : ERROR_SUCCESS);
    return process.insert(std::move(file));
}

// Ends a transfer on a disk file as the Win32 calls end it, with the OVERLAPPED and its
// event filled when one was given.
BOOL endDiskTransfer(const std::shared_ptr<FileObject> &file, LPOVERLAPPED overlapped, LPDWORD transferred,
                     NTSTATUS status, ULONG_PTR moved, bool reading)
{
    // A synchronous read at the end of the file succeeds with nothing read.
    if (reading && status == STATUS_END_OF_FILE && overlapped == nullptr)
        status = STATUS_SUCCESS;
    if (transferred != nullptr)
        *transferred = static_cast<DWORD>(moved);
    koru::machine::Machine &machine = currentProcess()->kernel.machine();
    koru::machine::ProcessorGuard guard(machine.lock());
    if (overlapped != nullptr) {
        overlapped->InternalHigh = moved;
        __atomic_store_n(&overlapped->Internal, static_cast<ULONG_PTR>(static_cast<LONG_PTR>(status)),
                         __ATOMIC_RELEASE);
        if (overlapped->hEvent != nullptr) {
            if (std::shared_ptr<EventObject> event = eventOf(overlapped->hEvent))
                event->signal.raise(machine);
        }
        machine.wake(overlapped);
    }
    file->completion.raise(machine);
    if (!NT_SUCCESS(status))
        return fail(errorFromStatus(status));
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

LONGLONG transferOffset(const FileObject &file, LPOVERLAPPED overlapped)
{
    if (overlapped == nullptr)
        return file.position;
    return static_cast<LONGLONG>((static_cast<ULONGLONG>(overlapped->OffsetHigh) << 32) | overlapped->Offset);
}

BOOL transfer(HANDLE hFile, void *buffer, DWORD length, LPDWORD transferred, LPOVERLAPPED overlapped, bool reading)
{
    std::shared_ptr<FileObject> file = fileOf(hFile);
    if (!file)
        return FALSE;
    if (buffer == nullptr && length != 0)
        return fail(ERROR_NOACCESS);
    if (file->isDevice()) {
        return runDeviceRequest(file, overlapped, transferred, [&](koru::kernel::NativeCompletion done) {
            return reading ? file->io->readAsync(file->native, buffer, length, std::move(done))
                           : file->io->writeAsync(file->native, buffer, length, std::move(done));
        });
    }
    if (file->kernelFile == nullptr)
        return fail(ERROR_INVALID_HANDLE);
    if (overlapped == nullptr && transferred == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    if (file->overlapped && overlapped == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    ProcessState &process = *currentProcess();
    const LONGLONG offset = transferOffset(*file, overlapped);
    ULONG_PTR moved = 0;
    const NTSTATUS status = reading ? readDiskFile(process.kernel, file->kernelFile, buffer, length, offset, &moved)
                                    : writeDiskFile(process.kernel, file->kernelFile, buffer, length, offset, &moved);
    if (!file->overlapped)
        file->position = offset + static_cast<LONGLONG>(moved);
    return endDiskTransfer(file, overlapped, transferred, status, moved, reading);
}

} // namespace

} // namespace koru::win32

using namespace koru::win32;

extern "C" HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                     LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                                     DWORD dwFlagsAndAttributes, HANDLE hTemplateFile)
{
    (void)lpSecurityAttributes; // handles are not inherited; security descriptors of new files are not kept
    ProcessState *process = currentProcess();
    if (process == nullptr)
        return INVALID_HANDLE_VALUE;
    if (hTemplateFile != nullptr)
        return failHandle(ERROR_NOT_SUPPORTED);
    ULONG unused = 0;
    if (!kernelDisposition(dwCreationDisposition, &unused))
        return failHandle(ERROR_INVALID_PARAMETER);
    const OpenTarget target = openTargetOf(lpFileName, currentDirectoryOf(*process));
    switch (target.kind) {
    case OpenTarget::Kind::Refused:
        return failHandle(static_cast<DWORD>(target.error));
    case OpenTarget::Kind::Device:
        return openDevice(*process, target.ntName, dwDesiredAccess, dwShareMode, dwFlagsAndAttributes);
    case OpenTarget::Kind::File:
        break;
    }
    return openFile(*process, target.ntName, dwDesiredAccess, dwShareMode, dwCreationDisposition,
                    dwFlagsAndAttributes);
}

extern "C" BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                                LPOVERLAPPED lpOverlapped)
{
    return transfer(hFile, lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead, lpOverlapped, true);
}

extern "C" BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                                 LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped)
{
    return transfer(hFile, const_cast<void *>(lpBuffer), nNumberOfBytesToWrite, lpNumberOfBytesWritten, lpOverlapped,
                    false);
}

extern "C" BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped,
                                           LPDWORD lpNumberOfBytesTransferred, BOOL bWait)
{
    std::shared_ptr<FileObject> file = fileOf(hFile);
    if (!file)
        return FALSE;
    if (lpOverlapped == nullptr || lpNumberOfBytesTransferred == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    if (!HasOverlappedIoCompleted(lpOverlapped)) {
        if (!bWait)
            return fail(ERROR_IO_INCOMPLETE);
        ProcessState &process = *currentProcess();
        const std::string what = process.imageName + ": GetOverlappedResult";
        if (lpOverlapped->hEvent != nullptr) {
            std::shared_ptr<EventObject> event = eventOf(lpOverlapped->hEvent);
            if (!event)
                return FALSE;
            // The request sets the event only after it has stored its result.
            waitForSignal(process.kernel, event->signal, INFINITE, what);
        } else {
            waitForSignal(process.kernel, file->completion, INFINITE, what);
        }
        // A shared event or file signal may have been set by another request: the result
        // itself decides.
        if (!HasOverlappedIoCompleted(lpOverlapped))
            process.kernel.machine().waitForFlag([lpOverlapped] { return HasOverlappedIoCompleted(lpOverlapped); },
                                                 std::nullopt, what, {lpOverlapped});
    }
    const auto status = static_cast<NTSTATUS>(__atomic_load_n(&lpOverlapped->Internal, __ATOMIC_ACQUIRE));
    *lpNumberOfBytesTransferred = static_cast<DWORD>(lpOverlapped->InternalHigh);
    if (!NT_SUCCESS(status))
        return fail(errorFromStatus(status));
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

extern "C" BOOL WINAPI CancelIo(HANDLE hFile)
{
    std::shared_ptr<FileObject> file = fileOf(hFile);
    if (!file)
        return FALSE;
    cancelRequests(*file, std::this_thread::get_id(), nullptr);
    return TRUE;
}

extern "C" BOOL WINAPI CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped)
{
    std::shared_ptr<FileObject> file = fileOf(hFile);
    if (!file)
        return FALSE;
    if (cancelRequests(*file, std::nullopt, lpOverlapped) == 0)
        return fail(ERROR_NOT_FOUND);
    return TRUE;
}

extern "C" BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                                       LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                                       LPOVERLAPPED lpOverlapped)
{
    std::shared_ptr<FileObject> file = fileOf(hDevice);
    if (!file)
        return FALSE;
    if (!file->isDevice())
        return fail(ERROR_INVALID_FUNCTION);
    const DWORD method = dwIoControlCode & 3;
    if (method == METHOD_IN_DIRECT || method == METHOD_OUT_DIRECT)
        return fail(ERROR_NOT_SUPPORTED);
    if ((lpInBuffer == nullptr && nInBufferSize != 0) || (lpOutBuffer == nullptr && nOutBufferSize != 0))
        return fail(ERROR_NOACCESS);
    return runDeviceRequest(file, lpOverlapped, lpBytesReturned, [&](koru::kernel::NativeCompletion done) {
        return file->io->deviceControlAsync(file->native, dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer,
                                           nOutBufferSize, std::move(done));
    });
}

extern "C" DWORD WINAPI GetFileType(HANDLE hFile)
{
    std::shared_ptr<FileObject> file = fileOf(hFile);
    if (!file)
        return FILE_TYPE_UNKNOWN;
    SetLastError(ERROR_SUCCESS);
    if (!file->isDevice())
        return FILE_TYPE_DISK;
    PFILE_OBJECT object = koru::kernel::NativeIo::fileObject(file->native);
    switch (object->DeviceObject->DeviceType) {
    case FILE_DEVICE_SERIAL_PORT:
    case FILE_DEVICE_NULL:
    case FILE_DEVICE_BEEP:
        return FILE_TYPE_CHAR;
    case FILE_DEVICE_DISK:
        return FILE_TYPE_DISK;
    default:
        return FILE_TYPE_UNKNOWN;
    }
}

extern "C" BOOL WINAPI FlushFileBuffers(HANDLE hFile)
{
    std::shared_ptr<FileObject> file = fileOf(hFile);
    if (!file)
        return FALSE;
    if (file->isDevice()) {
        const koru::kernel::NativeResult result = file->io->flush(file->native);
        if (!NT_SUCCESS(result.status))
            return fail(errorFromStatus(result.status));
    }
    // Disk files: every write reached the host file when it returned.
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
