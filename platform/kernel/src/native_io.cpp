// The native I/O entry: requests built the way the I/O manager builds them for user-mode
// callers, with buffered (or neither) buffers and results copied back at completion.
#include "kernel_state.h"

#include <koru_kernel/native_io.h>
#include <koru_kernel/security.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace koru::kernel {

// Turns open, close, read, write, flush and device control calls into IRPs sent to the top of a
// device's stack, and brings the outcome back. An open yields a NativeFile; build makes each
// NativeRequest from it and installs the completion callback, which copies data out, stores the
// result, notifies and then sets done. Synchronous calls block in waitFor until done is set, while
// the async ones hand the request back for cancel, wait, done and result. Calls that send, wait or
// cancel hold the processor lock; done and result go without it and rely on the atomic flag.
struct NativeFile {
    PDEVICE_OBJECT device = nullptr; // the named device
    PDEVICE_OBJECT top = nullptr;    // the top of its stack, where requests go
    PFILE_OBJECT object = nullptr;
    ACCESS_MASK granted = 0;
    bool open = false;
};

// State shared between the caller and the completion callback of one IRP. irp is non-null only
// from a successful build until completion, which is how cancel knows there is something left to
// cancel.
struct NativeRequest {
    PIRP irp = nullptr;
    // Set last, after the result, so that a thread that asks without the processor lock (a
    // caller polling done() while the pacer completes the request) reads a whole result.
    std::atomic<bool> done{false};
    NativeResult result;
    NativeCompletion notify;
    // The caller's own memory, not a copy: it is written at completion, so for an async read or
    // control it must stay valid until the request is done.
    void *callerBuffer = nullptr;
    ULONG callerLength = 0;
    void *systemBuffer = nullptr;
    // True only for a buffered request with a non-empty output buffer; otherwise completion leaves
    // the caller's memory alone.
    bool copyOut = false;
    std::shared_ptr<NativeFile> file;
};

namespace {

using Request = std::shared_ptr<NativeRequest>;

PFILE_OBJECT newFileObject(PDEVICE_OBJECT device, const UNICODE_STRING &remainder)
{
    // One block holds the file object and its name, so a single free releases both. Length counts
    // bytes; the extra WCHAR, zeroed by calloc, terminates the name. A remainder of 4 bytes gives
    // Length 4 and MaximumLength 6.
    auto *file = static_cast<PFILE_OBJECT>(std::calloc(1, sizeof(FILE_OBJECT) + remainder.Length + sizeof(WCHAR)));
    file->Type = IO_TYPE_FILE;
    file->Size = sizeof(FILE_OBJECT);
    file->DeviceObject = device;
    // The name starts right behind the structure in the same block and must not be freed on its
    // own.
    auto *name = reinterpret_cast<PWSTR>(file + 1);
    if (remainder.Length != 0)
        std::memcpy(name, remainder.Buffer, remainder.Length);
    file->FileName.Buffer = name;
    file->FileName.Length = remainder.Length;
    file->FileName.MaximumLength = static_cast<USHORT>(remainder.Length + sizeof(WCHAR));
    KeInitializeEvent(&file->Lock, SynchronizationEvent, FALSE);
    KeInitializeEvent(&file->Event, NotificationEvent, FALSE);
    return file;
}

// Builds a request for the top of `file`'s stack; the caller fills the stack location.
Request build(const std::shared_ptr<NativeFile> &file, UCHAR major, NativeCompletion notify)
{
    // Every request passes this check, so open has to mark its file open before sending the
    // create, and close may clear the mark only after its last request.
    if (!file || !file->open)
        badArgument("native I/O", "the file is not open");
    // Requests go to the top of the device's stack as it is now; a device deleted since the
    // open takes none.
    if (findDevice(file->device) == nullptr)
        return nullptr;
    // send uses this stored pointer, so build must come before send. A device attached above since
    // the last request is picked up here, and its StackSize sizes the IRP.
    file->top = IoGetAttachedDevice(file->device);
    auto request = std::make_shared<NativeRequest>();
    request->notify = std::move(notify);
    request->file = file;
    // The request keeps itself alive until it is finished.
    auto keep = request;
    PIRP irp = allocateIrp(file->top->StackSize, IrpOrigin::Native, [keep](PIRP done) {
        NativeRequest &r = *keep;
        if (r.copyOut && NT_SUCCESS(done->IoStatus.Status)) {
            const ULONG_PTR count = done->IoStatus.Information;
            // The reported count is checked before the copy, as it comes from the driver. With a
            // caller buffer of 16 bytes, Information 8 copies 8 bytes and Information 20 is a
            // violation.
            if (count > r.callerLength)
                violation(stop::IoManagerViolation, TooManyBytesReported,
                          "request " + hex(done) + " reports " + std::to_string(count) +
                              " bytes for a caller buffer of " + std::to_string(r.callerLength),
                          reinterpret_cast<ULONG_PTR>(done), count, r.callerLength);
            if (count != 0)
                std::memcpy(r.callerBuffer, r.systemBuffer, count);
        }
        // Freed on success and failure alike, but only after the copy above has read it. It is
        // null for unbuffered requests, which free accepts.
        std::free(r.systemBuffer);
        r.systemBuffer = nullptr;
        r.result.status = done->IoStatus.Status;
        r.result.information = done->IoStatus.Information;
        // From here cancel returns false, even when called from the notification below while done
        // is still false.
        r.irp = nullptr;
        NativeCompletion notify = std::move(r.notify);
        // Drops the file reference now, so that a caller who keeps a finished request does not
        // keep the file alive with it.
        r.file.reset();
        // The notification runs before the request reads as done: a caller that polls done()
        // on another thread, without the processor lock, then finds everything the
        // notification records (an OVERLAPPED's result, a signalled event) already in place.
        if (notify)
            notify(r.result.status, r.result.information);
        r.done = true;
        // Waiters are found by the address of the request, the same key that waitFor and wait pass
        // to waitUntil.
        wakeWaiters(&r);
    });
    // A null request tells the caller that nothing was sent. The notification is not called in
    // that case, as it runs only from the completion callback.
    if (irp == nullptr)
        return nullptr;
    request->irp = irp;
    irp->RequestorMode = UserMode;
    irp->Tail.Overlay.OriginalFileObject = file->object;
    irp->IoStatus.Status = STATUS_PENDING;
    // The next location is the one the top driver will see as its current location once
    // IofCallDriver has advanced the IRP. Callers add their parameters to this same location
    // before send.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->FileObject = file->object;
    return request;
}

// Sets up the request's buffers: buffered (a system buffer copied in and out), or the
// caller's own buffer.
void setBuffers(const Request &r, bool buffered, const void *input, ULONG inputLength, void *output,
                ULONG outputLength)
{
    PIRP irp = r->irp;
    irp->UserBuffer = output;
    if (!buffered)
        return;
    // One system buffer serves both directions, so it takes the larger length. Input of 8 bytes
    // and output of 32 gives 32 bytes: the 8 input bytes followed by 24 zeroes. With both lengths
    // zero no buffer is made and SystemBuffer stays null.
    const ULONG length = inputLength > outputLength ? inputLength : outputLength;
    if (length != 0) {
        r->systemBuffer = std::calloc(1, length);
        if (input != nullptr && inputLength != 0)
            std::memcpy(r->systemBuffer, input, inputLength);
    }
    irp->AssociatedIrp.SystemBuffer = r->systemBuffer;
    r->callerBuffer = output;
    r->callerLength = outputLength;
    // Completion decides on the copy by this flag and frees the system buffer itself; the IRP
    // flags below describe the request to drivers.
    r->copyOut = output != nullptr && outputLength != 0;
    irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | (r->copyOut ? IRP_INPUT_OPERATION : 0);
}

void send(const Request &r, const std::shared_ptr<NativeFile> &file)
{
    // Drivers are entered at passive level, as they would be for a user-mode call.
    requireIrqlAtMost("native I/O", PASSIVE_LEVEL);
    // The returned status is dropped because the outcome arrives through the completion callback.
    // That callback may run inside this call, so r->irp may already be null afterwards.
    IofCallDriver(file->top, r->irp);
}

// Why no request could be made for `file`.
NTSTATUS refusal(const std::shared_ptr<NativeFile> &file)
{
    // build returns null for a deleted device and for a failed IRP allocation alike; looking the
    // device up again tells the two apart.
    return findDevice(file->device) == nullptr ? STATUS_NO_SUCH_DEVICE : STATUS_INSUFFICIENT_RESOURCES;
}

NativeResult waitFor(const Request &r, const std::shared_ptr<NativeFile> &file)
{
    // Handles a null request here, so that callers can pass on whatever build gave them.
    if (!r)
        return NativeResult{refusal(file), 0};
    const std::string what = "native I/O request " + hex(r.get());
    ks().machine.waitUntil([&r] { return r->done.load(); }, std::nullopt, what, {r.get()});
    // Read only after done is seen as true, when both fields of the result are final.
    return r->result;
}

bool directMethod(ULONG code)
{
    // The transfer method sits in the low two bits of a control code. With both direct methods
    // singled out, only METHOD_BUFFERED and METHOD_NEITHER remain for controlRequest.
    const ULONG method = METHOD_FROM_CTL_CODE(code);
    return method == METHOD_IN_DIRECT || method == METHOD_OUT_DIRECT;
}

// Whether the open was granted the access a control code requires.
bool mayIssue(const std::shared_ptr<NativeFile> &file, ULONG code)
{
    if (!file || !file->open)
        badArgument("native device control", "the file is not open");
    // Bits 14 and 15 of a control code hold the required access: 1 is read, 2 is write, 3 is both,
    // and 0 asks for nothing. Code 0x22E004 gives 3, so the file needs FILE_READ_DATA and
    // FILE_WRITE_DATA.
    const ULONG required = (code >> 14) & 3;
    if ((required & FILE_READ_ACCESS) != 0 && (file->granted & FILE_READ_DATA) == 0)
        return false;
    if ((required & FILE_WRITE_ACCESS) != 0 && (file->granted & FILE_WRITE_DATA) == 0)
        return false;
    return true;
}

// A request refused before it was made: done at once with `status`.
Request refusedRequest(NTSTATUS status, NativeCompletion done)
{
    // There is no IRP behind this request, so irp stays null and cancel returns false for it.
    auto request = std::make_shared<NativeRequest>();
    request->result.status = status;
    // Notifies before setting done, in the same order as a real completion, so pollers can rely on
    // one rule for both.
    if (done)
        done(status, 0);
    request->done = true;
    return request;
}

Request controlRequest(const std::shared_ptr<NativeFile> &file, ULONG code, const void *input, ULONG inputLength,
                       void *output, ULONG outputLength, NativeCompletion done, bool internal)
{
    // Checked before anything is allocated. A refusal comes back as a finished request rather than
    // a null one, so the caller sees STATUS_ACCESS_DENIED and its notification still runs.
    if (!mayIssue(file, code))
        return refusedRequest(STATUS_ACCESS_DENIED, std::move(done));
    if (directMethod(code))
        badArgument("native device control", "code " + hex(static_cast<ULONG_PTR>(code)) +
                                                   " uses direct I/O, which this kernel layer does not offer");
    Request r = build(file, internal ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL, std::move(done));
    if (!r)
        return r;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(r->irp);
    next->Parameters.DeviceIoControl.IoControlCode = code;
    next->Parameters.DeviceIoControl.InputBufferLength = inputLength;
    next->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
    // A buffered code gets a system buffer. The other case is METHOD_NEITHER, where the driver
    // receives the caller's raw input and output pointers and nothing is copied at completion.
    if (METHOD_FROM_CTL_CODE(code) == METHOD_BUFFERED) {
        setBuffers(r, true, input, inputLength, output, outputLength);
    } else {
        next->Parameters.DeviceIoControl.Type3InputBuffer = const_cast<void *>(input);
        r->irp->UserBuffer = output;
    }
    // All parameters must be in place by now, since the driver may read them and complete the
    // request before send returns.
    send(r, file);
    return r;
}

Request transferRequest(const std::shared_ptr<NativeFile> &file, bool isRead, const void *buffer, ULONG length,
                        NativeCompletion done)
{
    // A null buffer is accepted only together with length 0.
    if (buffer == nullptr && length != 0)
        badArgument(isRead ? "native read" : "native write", "null buffer");
    Request r = build(file, isRead ? IRP_MJ_READ : IRP_MJ_WRITE, std::move(done));
    if (!r)
        return r;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(r->irp);
    // Writes use this field too: the Read and Write parameters share the same layout in the stack
    // location's union.
    next->Parameters.Read.Length = length;
    // The device at the top of the stack, not the one named in the open, decides how buffers are
    // passed.
    const ULONG flags = file->top->Flags;
    if ((flags & DO_DIRECT_IO) != 0)
        badArgument("native I/O", "device uses direct I/O, which this kernel layer does not offer");
    const bool buffered = (flags & DO_BUFFERED_IO) != 0;
    // A read treats the buffer as output, to be filled at completion. A write treats it as input
    // with no output, so copyOut stays false.
    if (isRead)
        setBuffers(r, buffered, nullptr, 0, const_cast<void *>(buffer), length);
    else
        setBuffers(r, buffered, buffer, length, nullptr, 0);
    // setBuffers stored the output pointer, which is null for a write, so the caller's address has
    // to be set here for the driver to find the data.
    if (!buffered)
        r->irp->UserBuffer = const_cast<void *>(buffer);
    if (!isRead && buffered)
        r->irp->Flags &= ~IRP_INPUT_OPERATION;
    send(r, file);
    return r;
}

// Sends a request that carries no buffers or parameters and waits for its status; close uses it
// for both of its steps.
NTSTATUS simple(const std::shared_ptr<NativeFile> &file, UCHAR major, ULONG flags = 0)
{
    Request r = build(file, major, nullptr);
    if (!r)
        return refusal(file);
    r->irp->Flags |= flags;
    send(r, file);
    return waitFor(r, file).status;
}

} // namespace

// Without an explicit token, opens are checked as an administrator's.
NativeIo::NativeIo() : caller_(AccessToken::administrator()) {}

NativeIo::NativeIo(AccessToken caller) : caller_(std::move(caller)) {}

NTSTATUS NativeIo::open(const std::u16string &name, ACCESS_MASK desiredAccess, ULONG shareAccess,
                        std::shared_ptr<NativeFile> *file, ULONG createOptions)
{
    if (file == nullptr)
        badArgument("native open", "null file");
    koru::machine::ProcessorGuard guard(ks().machine.lock());
    // Cleared first and assigned only after a successful create, so a failed open leaves the
    // caller with an empty pointer.
    file->reset();
    UNICODE_STRING objectName;
    objectName.Buffer = const_cast<PWSTR>(name.c_str());
    // Length is in bytes and leaves out the terminator: a name of 10 characters gives 20. The
    // string points into name, which outlives its use here.
    objectName.Length = objectName.MaximumLength = static_cast<USHORT>(name.size() * sizeof(WCHAR));
    PDEVICE_OBJECT device = nullptr;
    UNICODE_STRING remainder{0, 0, nullptr};
    // After a successful lookup this function owns remainder, so every exit below must free it
    // until newFileObject has copied it.
    NTSTATUS status = KoruLookupDevice(&objectName, &device, &remainder);
    if (!NT_SUCCESS(status))
        return status;
    DeviceRecord *record = findDevice(device);
    if (record == nullptr) {
        RtlFreeUnicodeString(&remainder);
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    // A Plug and Play stack is opened only once it has started and until its removal begins,
    // and never while a device of it is still initialising, as the I/O manager refuses them.
    PDEVICE_OBJECT bottom = device;
    // Follows attachedTo down to the lowest device, because the refusal to open is kept there.
    // With a filter on a function device on a physical device, bottom ends at the physical one.
    while (DeviceRecord *below = findDevice(bottom)) {
        if (below->attachedTo == nullptr)
            break;
        bottom = below->attachedTo;
    }
    // openRefusal is the status to return; zero means opens are allowed.
    if (DeviceRecord *physical = findDevice(bottom); physical != nullptr && physical->openRefusal != 0) {
        RtlFreeUnicodeString(&remainder);
        return physical->openRefusal;
    }
    if ((device->Flags & DO_DEVICE_INITIALIZING) != 0) {
        RtlFreeUnicodeString(&remainder);
        return STATUS_NO_SUCH_DEVICE;
    }
    // opens counts successful opens that have not been closed, so an exclusive device takes a
    // second open only after the first is closed.
    if ((device->Flags & DO_EXCLUSIVE) != 0 && record->opens != 0) {
        RtlFreeUnicodeString(&remainder);
        return STATUS_ACCESS_DENIED;
    }
    // The device's security descriptor decides an open of the device itself, and an open of a
    // name inside it when the device asks for that (FILE_DEVICE_SECURE_OPEN).
    ACCESS_MASK granted = mapFileGenericRights(desiredAccess & ~MAXIMUM_ALLOWED);
    if (remainder.Length == 0 || (device->Characteristics & FILE_DEVICE_SECURE_OPEN) != 0) {
        status = checkDeviceAccess(device, caller_, desiredAccess, &granted);
        if (!NT_SUCCESS(status)) {
            RtlFreeUnicodeString(&remainder);
            return status;
        }
    }
    auto opened = std::make_shared<NativeFile>();
    opened->device = device;
    opened->top = IoGetAttachedDevice(device);
    opened->object = newFileObject(device, remainder);
    // newFileObject has made its own copy of the name, so the looked-up one can go.
    RtlFreeUnicodeString(&remainder);
    opened->granted = granted;
    opened->object->ReadAccess = (granted & FILE_READ_DATA) != 0;
    opened->object->WriteAccess = (granted & FILE_WRITE_DATA) != 0;
    opened->object->SharedRead = (shareAccess & FILE_SHARE_READ) != 0;
    opened->object->SharedWrite = (shareAccess & FILE_SHARE_WRITE) != 0;
    // Set before the create is sent, because build refuses a file that is not open; a failed
    // create clears it again.
    opened->open = true;
    // Held for as long as the file is open, and dropped by close or by the failure paths below.
    ObReferenceObject(device);

    // Lives on this stack frame although the IRP points to it. That works because waitFor does not
    // return until the create has completed.
    IO_SECURITY_CONTEXT security{};
    security.DesiredAccess = desiredAccess;
    Request r = build(opened, IRP_MJ_CREATE, nullptr);
    if (!r) {
        ObDereferenceObject(device);
        std::free(opened->object);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(r->irp);
    next->Parameters.Create.SecurityContext = &security;
    // The disposition takes the top 8 bits and the options the low 24. FILE_OPEN is 1, so
    // createOptions 0x40 gives 0x01000040.
    next->Parameters.Create.Options = (static_cast<ULONG>(FILE_OPEN) << 24) | (createOptions & 0x00FFFFFF);
    next->Parameters.Create.ShareAccess = static_cast<USHORT>(shareAccess);
    next->Parameters.Create.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    r->irp->Flags |= IRP_CREATE_OPERATION | IRP_SYNCHRONOUS_API;
    send(r, opened);
    status = waitFor(r, opened).status;
    // A failed create leaves no open file behind: no cleanup or close request follows, and the
    // device's open count is untouched.
    if (!NT_SUCCESS(status)) {
        opened->open = false;
        ObDereferenceObject(device);
        std::free(opened->object);
        opened->object = nullptr;
        return status;
    }
    // Looked up again rather than using record, since the device may have been deleted while the
    // create was pending.
    if (DeviceRecord *after = findDevice(device))
        ++after->opens;
    *file = opened;
    return status;
}

NTSTATUS NativeIo::close(const std::shared_ptr<NativeFile> &file)
{
    koru::machine::ProcessorGuard guard(ks().machine.lock());
    if (!file || !file->open)
        badArgument("native close", "the file is not open");
    // A file whose device was deleted meanwhile is closed without requests.
    NTSTATUS status = STATUS_SUCCESS;
    if (findDevice(file->device) != nullptr) {
        // Cleanup goes before close, and close is sent even when cleanup fails. If both fail, the
        // status of cleanup is returned.
        const NTSTATUS cleanup = simple(file, IRP_MJ_CLEANUP);
        const NTSTATUS closed = simple(file, IRP_MJ_CLOSE, IRP_CLOSE_OPERATION | IRP_SYNCHRONOUS_API);
        status = NT_SUCCESS(cleanup) ? closed : cleanup;
    }
    // Cleared only now, as both requests above need the file to count as open.
    file->open = false;
    // A fresh lookup, because the device can disappear while the two requests run; its record is
    // then gone and there is no count to lower.
    if (DeviceRecord *record = findDevice(file->device))
        --record->opens;
    ObDereferenceObject(file->device);
    // Releases the name as well, which lies in the same block.
    std::free(file->object);
    file->object = nullptr;
    return status;
}

NativeResult NativeIo::read(const std::shared_ptr<NativeFile> &file, void *buffer, ULONG length)
{
    koru::machine::ProcessorGuard guard(ks().machine.lock());
    return waitFor(transferRequest(file, true, buffer, length, nullptr), file);
}

NativeResult NativeIo::write(const std::shared_ptr<NativeFile> &file, const void *buffer, ULONG length)
{
    koru::machine::ProcessorGuard guard(ks().machine.lock());
    return waitFor(transferRequest(file, false, buffer, length, nullptr), file);
}

NativeResult NativeIo::deviceControl(const std::shared_ptr<NativeFile> &file, ULONG code, const void *input,
                                     ULONG inputLength, void *output, ULONG outputLength, bool internal)
{
    koru::machine::ProcessorGuard guard(ks().machine.lock());
    return waitFor(controlRequest(file, code, input, inputLength, output, outputLength, nullptr, internal), file);
}

NativeResult NativeIo::flush(const std::shared_ptr<NativeFile> &file)
{
    koru::machine::ProcessorGuard guard(ks().machine.lock());
    Request r = build(file, IRP_MJ_FLUSH_BUFFERS, nullptr);
    // A request that could not be built is not sent; waitFor turns the null into the matching
    // status.
    if (r)
        send(r, file);
    return waitFor(r, file);
}

std::shared_ptr<NativeRequest> NativeIo::readAsync(const std::shared_ptr<NativeFile> &file, void *buffer,
                                                   ULONG length, NativeCompletion done)
{
    koru::machine::ProcessorGuard guard(ks().machine.lock());
    // The lock covers the sending only. The result may be null if build refused, and wait and
    // result answer a null request with STATUS_INVALID_PARAMETER.
    return transferRequest(file, true, buffer, length, std::move(done));
}

std::shared_ptr<NativeRequest> NativeIo::writeAsync(const std::shared_ptr<NativeFile> &file, const void *buffer,
                                                    ULONG length, NativeCompletion done)
{
    koru::machine::ProcessorGuard guard(ks().machine.lock());
    return transferRequest(file, false, buffer, length, std::move(done));
}

std::shared_ptr<NativeRequest> NativeIo::deviceControlAsync(const std::shared_ptr<NativeFile> &file, ULONG code,
                                                            const void *input, ULONG inputLength, void *output,
                                                            ULONG outputLength, NativeCompletion done, bool internal)
{
    koru::machine::ProcessorGuard guard(ks().machine.lock());
    return controlRequest(file, code, input, inputLength, output, outputLength, std::move(done), internal);
}

bool NativeIo::cancel(const std::shared_ptr<NativeRequest> &request)
{
    koru::machine::ProcessorGuard guard(ks().machine.lock());
    // Finished requests and those refused before an IRP existed cannot be cancelled.
    if (!request || request->done || request->irp == nullptr)
        return false;
    // True means that a cancel routine was called, not that the request is finished; the caller
    // still has to wait for done.
    return IoCancelIrp(request->irp) != FALSE;
}

NativeResult NativeIo::wait(const std::shared_ptr<NativeRequest> &request)
{
    koru::machine::ProcessorGuard guard(ks().machine.lock());
    if (!request)
        return NativeResult{STATUS_INVALID_PARAMETER, 0};
    const std::string what = "native I/O request " + hex(request.get());
    ks().machine.waitUntil([&request] { return request->done.load(); }, std::nullopt, what, {request.get()});
    return request->result;
}

bool NativeIo::done(const std::shared_ptr<NativeRequest> &request)
{
    // A null request is never done, so a polling loop must rule out null first.
    return request && request->done;
}

NativeResult NativeIo::result(const std::shared_ptr<NativeRequest> &request)
{
    if (!request)
        return NativeResult{STATUS_INVALID_PARAMETER, 0};
    // Checking done first is what makes the unlocked read of result below sound, as the flag is
    // set after both fields.
    if (!request->done)
        return NativeResult{STATUS_PENDING, 0};
    return request->result;
}

PFILE_OBJECT NativeIo::fileObject(const std::shared_ptr<NativeFile> &file)
{
    // The pointer stays owned by the file and becomes null once the file is closed.
    return file ? file->object : nullptr;
}

ACCESS_MASK NativeIo::grantedAccess(const std::shared_ptr<NativeFile> &file)
{
    // Unlike the file object, the granted mask is still available after close.
    return file ? file->granted : 0;
}

} // namespace koru::kernel
