// Simulated processes: the handle table, the thread binding and the default process, the
// calling thread's last error, CloseHandle and waits in machine time.
#include "objects.h"

#include <koru_machine/machine.h>

#include <stdexcept>

namespace koru::win32 {

namespace {

thread_local DWORD threadLastError = ERROR_SUCCESS;
thread_local Process *boundProcess = nullptr;
std::atomic<Process *> defaultProcess{nullptr};

koru::kernel::Kernel &bootedKernel()
{
    koru::kernel::Kernel *kernel = koru::kernel::Kernel::current();
    if (kernel == nullptr)
        throw std::logic_error("a Win32 process needs a booted machine");
    return *kernel;
}

} // namespace

koru::kernel::AccessToken tokenOf(Caller caller)
{
    switch (caller) {
    case Caller::Administrator: return koru::kernel::AccessToken::administrator();
    case Caller::System: return koru::kernel::AccessToken::system();
    case Caller::User: break;
    }
    return koru::kernel::AccessToken::plainUser();
}

Process::Process(std::string imageName, Caller caller)
    : state_(std::make_unique<ProcessState>(bootedKernel(), std::move(imageName), caller))
{
}

Process::~Process()
{
    if (defaultProcess.load() == this)
        defaultProcess.store(nullptr);
    closeAllHandles();
}

void Process::closeAllHandles()
{
    std::map<std::uintptr_t, std::shared_ptr<Object>> left;
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        left.swap(state_->handles);
    }
    for (auto &[value, object] : left) {
        if (object->kind == Object::Kind::File)
            static_cast<FileObject &>(*object).close();
    }
}

const std::string &Process::imageName() const { return state_->imageName; }
Caller Process::caller() const { return state_->caller; }
koru::kernel::Kernel &Process::kernel() const { return state_->kernel; }

std::string Process::currentDirectory() const
{
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->currentDirectory;
}

void Process::setCurrentDirectory(const std::string &directory)
{
    if (directory.size() < 3 || (directory[0] != 'C' && directory[0] != 'c') || directory[1] != ':' ||
        (directory[2] != '\\' && directory[2] != '/'))
        throw std::invalid_argument("current directory must be a \"C:\\...\" path: " + directory);
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->currentDirectory = directory;
}

std::size_t Process::openHandles() const
{
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->handles.size();
}

Process *Process::current()
{
    return boundProcess != nullptr ? boundProcess : defaultProcess.load();
}

void Process::setDefault(Process *process) { defaultProcess.store(process); }

ThreadBinding::ThreadBinding(Process &process) : previous_(boundProcess) { boundProcess = &process; }
ThreadBinding::~ThreadBinding() { boundProcess = previous_; }

HANDLE ProcessState::insert(std::shared_ptr<Object> object)
{
    std::lock_guard<std::mutex> guard(lock);
    const std::uintptr_t value = nextHandle;
    nextHandle += 4;
    handles.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<Object> ProcessState::find(HANDLE handle) const
{
    std::lock_guard<std::mutex> guard(lock);
    const auto it = handles.find(reinterpret_cast<std::uintptr_t>(handle));
    return it == handles.end() ? nullptr : it->second;
}

std::shared_ptr<Object> ProcessState::remove(HANDLE handle)
{
    std::lock_guard<std::mutex> guard(lock);
    const auto it = handles.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == handles.end())
        return nullptr;
    std::shared_ptr<Object> object = std::move(it->second);
    handles.erase(it);
    return object;
}

ProcessState *currentProcess()
{
    Process *process = Process::current();
    if (process == nullptr) {
        threadLastError = ERROR_NOT_READY;
        return nullptr;
    }
    return &process->state();
}

BOOL fail(DWORD error)
{
    threadLastError = error;
    return FALSE;
}

HANDLE failHandle(DWORD error)
{
    threadLastError = error;
    return INVALID_HANDLE_VALUE;
}

std::shared_ptr<FileObject> fileOf(HANDLE handle)
{
    ProcessState *process = currentProcess();
    if (process == nullptr)
        return nullptr;
    std::shared_ptr<Object> object = process->find(handle);
    if (!object || object->kind != Object::Kind::File) {
        threadLastError = ERROR_INVALID_HANDLE;
        return nullptr;
    }
    return std::static_pointer_cast<FileObject>(object);
}

std::shared_ptr<EventObject> eventOf(HANDLE handle)
{
    ProcessState *process = currentProcess();
    if (process == nullptr)
        return nullptr;
    std::shared_ptr<Object> object = process->find(handle);
    if (!object || object->kind != Object::Kind::Event) {
        threadLastError = ERROR_INVALID_HANDLE;
        return nullptr;
    }
    return std::static_pointer_cast<EventObject>(object);
}

bool waitForSignal(koru::kernel::Kernel &kernel, Signal &signal, DWORD milliseconds, const std::string &what)
{
    endIfTerminating();
    if (signal.take())
        return true;
    if (milliseconds == 0)
        return false;
    koru::machine::Machine &machine = kernel.machine();
    std::optional<koru::hw::Ticks> deadline;
    if (milliseconds != INFINITE)
        deadline = machine.now() + static_cast<koru::hw::Ticks>(milliseconds) * koru::hw::TicksPerMillisecond;
    Process *process = Process::current();
    std::atomic<bool> *ending = process != nullptr ? &process->state().terminating : nullptr;
    bool taken = false;
    // Only a raise of the signal, the process's end (which wakes every wait) or the deadline
    // can end the wait.
    machine.waitForFlag(
        [&] {
            if (ending != nullptr && ending->load())
                return true;
            taken = signal.take();
            return taken;
        },
        deadline, what, {&signal});
    endIfTerminating();
    return taken;
}

void endIfTerminating()
{
    Process *process = Process::current();
    if (process != nullptr && process->state().terminating.load())
        throw ThreadTerminated{};
}

} // namespace koru::win32

using namespace koru::win32;

extern "C" DWORD WINAPI GetLastError(void) { return threadLastError; }

extern "C" void WINAPI SetLastError(DWORD dwErrCode) { threadLastError = dwErrCode; }

extern "C" BOOL WINAPI CloseHandle(HANDLE hObject)
{
    ProcessState *process = currentProcess();
    if (process == nullptr)
        return FALSE;
    std::shared_ptr<Object> object = process->remove(hObject);
    if (!object)
        return fail(ERROR_INVALID_HANDLE);
    // A close cannot fail once the handle is gone: what the device answers to its cleanup
    // and close requests is not the caller's concern.
    if (object->kind == Object::Kind::File)
        static_cast<FileObject &>(*object).close();
    return TRUE;
}
