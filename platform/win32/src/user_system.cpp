// The user-mode side of a booted machine: its lifetime, the program images, processes and
// threads as simulated threads of the machine, the end of a process, the system's shutdown, and
// the device instance handles.
#include "class_devices.h"
#include "user_state.h"

#include <koru_kernel/kernel.h>
#include <koru_setupapi/device_info_set.h>
#include <koru_store/machine_stores.h>
#include <koru_store/text.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace koru::win32 {

namespace {

std::atomic<UserSystem *> g_current{nullptr};
thread_local ThreadRecord *t_thread = nullptr;

// The exit code of a thread or process the system ended.
constexpr DWORD TerminatedExitCode = 1;
// What the manager reports for a service whose process ended without reporting it stopped.
constexpr DWORD ErrorProcessAborted = 1067;

using Guard = koru::machine::ProcessorGuard;

bool allEnded(const UserSystemState &state)
{
    for (const auto &process : state.processes)
        if (!process->ended.set.load())
            return false;
    return true;
}

// The end of a thread, and of its process when it was the last (processor lock held).
void threadEnded(UserSystemState &state, ThreadRecord &thread, DWORD code)
{
    thread.exitCode = code;
    ProcessRecord &process = *thread.process;
    if (thread.main) {
        // The end of the main thread ends the process, as ExitProcess does: the other threads
        // end at their next wait.
        process.exitCode = code;
        process.process->state().terminating = true;
    }
    thread.ended.set = true;
    if (--process.liveThreads == 0) {
        if (process.exitCode == STILL_ACTIVE)
            process.exitCode = code;
        process.endedAt = state.machine().now();
        process.process->closeAllHandles();
        if (ServiceRecord *service = process.service) {
            if (service->status.dwCurrentState != SERVICE_STOPPED) {
                service->status.dwCurrentState = SERVICE_STOPPED;
                service->status.dwWin32ExitCode = ErrorProcessAborted;
            }
            service->process.reset();
            service->connected = false;
            service->handler = nullptr;
            service->controlsDone = service->controlsQueued;
            service->controls.clear();
            process.service = nullptr;
        }
        process.ended.set = true;
    }
    state.notify();
}

void threadMain(UserSystemState &state, std::shared_ptr<ThreadRecord> thread,
                std::shared_ptr<koru::machine::SimulatedThread> registration, std::function<DWORD()> body)
{
    koru::machine::SimulatedThreadScope scope(state.machine(), std::move(registration));
    {
        ThreadBinding binding(*thread->process->process);
        t_thread = thread.get();
        DWORD code = TerminatedExitCode;
        try {
            code = body();
        } catch (const ThreadTerminated &) {
            code = TerminatedExitCode;
        }
        Guard guard(state.machine().lock());
        threadEnded(state, *thread, code);
        t_thread = nullptr;
    }
}

} // namespace

std::u16string moduleOf(const std::u16string &commandLine)
{
    std::size_t i = 0;
    while (i < commandLine.size() && (commandLine[i] == u' ' || commandLine[i] == u'\t'))
        ++i;
    if (i < commandLine.size() && commandLine[i] == u'"') {
        const std::size_t end = commandLine.find(u'"', i + 1);
        return commandLine.substr(i + 1, end == std::u16string::npos ? std::u16string::npos : end - i - 1);
    }
    std::size_t end = i;
    while (end < commandLine.size() && commandLine[end] != u' ' && commandLine[end] != u'\t')
        ++end;
    return commandLine.substr(i, end - i);
}

namespace {

// Exactly one priority class at most.
bool validPriority(DWORD flags)
{
    const DWORD classes = flags & (NORMAL_PRIORITY_CLASS | IDLE_PRIORITY_CLASS | HIGH_PRIORITY_CLASS |
                                   REALTIME_PRIORITY_CLASS | BELOW_NORMAL_PRIORITY_CLASS | ABOVE_NORMAL_PRIORITY_CLASS);
    return (classes & (classes - 1)) == 0;
}

} // namespace

void ProgramImages::add(const std::string &fileName, ProgramEntry entry)
{
    entries_[koru::store::foldCase(fileName)] = entry;
}

ProgramEntry ProgramImages::find(const std::string &fileName) const
{
    const auto it = entries_.find(koru::store::foldCase(fileName));
    return it == entries_.end() ? nullptr : it->second;
}

koru::machine::Machine &UserSystemState::machine()
{
    return kernel.machine();
}

void UserSystemState::notify()
{
    kernel.machine().notifyWaiters();
}

UserSystemState *userState()
{
    UserSystem *system = g_current.load();
    if (system == nullptr) {
        SetLastError(ERROR_NOT_READY);
        return nullptr;
    }
    return &system->state();
}

ProcessRecord *currentRecord()
{
    return t_thread != nullptr ? t_thread->process.get() : nullptr;
}

ThreadRecord *currentThread()
{
    return t_thread;
}

std::shared_ptr<ThreadRecord> launchThread(UserSystemState &state, const std::shared_ptr<ProcessRecord> &process,
                                           std::function<DWORD()> body, bool main)
{
    Guard guard(state.machine().lock());
    auto thread = std::make_shared<ThreadRecord>();
    thread->id = state.nextId;
    state.nextId += 4;
    thread->process = process;
    thread->main = main;
    ++process->liveThreads;
    auto registration = state.machine().addSimulatedThread(process->image + " thread " + std::to_string(thread->id));
    state.threads.push_back(thread);
    thread->host = std::thread(threadMain, std::ref(state), thread, std::move(registration), std::move(body));
    return thread;
}

std::shared_ptr<ProcessRecord> launchProcess(UserSystemState &state, std::u16string module,
                                             const std::u16string &commandLine, Caller caller, DWORD creationFlags,
                                             DWORD *error, ServiceRecord *service)
{
    if (module.empty()) {
        *error = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    const std::size_t slash = module.find_last_of(u"\\/");
    std::u16string fileName = slash == std::u16string::npos ? module : module.substr(slash + 1);
    if (fileName.find(u'.') == std::u16string::npos) {
        module += u".exe";
        fileName += u".exe";
    }
    const koru::store::MappedPath mapped = state.stores.paths().map(koru::store::utf16ToUtf8(module));
    if (!mapped.ok()) {
        *error = mapped.error == koru::store::PathError::Escapes ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND;
        return nullptr;
    }
    std::error_code ec;
    if (!std::filesystem::is_directory(mapped.host.parent_path(), ec)) {
        *error = ERROR_PATH_NOT_FOUND;
        return nullptr;
    }
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(mapped.host, ec))) {
        *error = ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    const std::string image = koru::store::utf16ToUtf8(fileName);
    const ProgramEntry entry = state.options.programs.find(image);
    if (entry == nullptr) {
        *error = ERROR_BAD_EXE_FORMAT;
        return nullptr;
    }
    if (!validPriority(creationFlags)) {
        *error = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    Guard guard(state.machine().lock());
    if (state.shuttingDown) {
        *error = ERROR_NOT_READY;
        return nullptr;
    }
    auto record = std::make_shared<ProcessRecord>();
    record->id = state.nextId;
    state.nextId += 4;
    record->image = image;
    record->commandLine = commandLine;
    record->priorityClass = creationFlags & (NORMAL_PRIORITY_CLASS | IDLE_PRIORITY_CLASS | HIGH_PRIORITY_CLASS |
                                             REALTIME_PRIORITY_CLASS | BELOW_NORMAL_PRIORITY_CLASS |
                                             ABOVE_NORMAL_PRIORITY_CLASS);
    record->process = std::make_unique<Process>(image, caller);
    record->process->state().processId = record->id;
    record->process->state().commandLine = commandLine;
    record->started = state.machine().now();
    record->service = service;
    if (service != nullptr)
        service->process = record;
    state.processes.push_back(record);
    launchThread(state, record, [entry] { return static_cast<DWORD>(entry()); }, true);
    return record;
}

bool systemWait(UserSystemState &state, const std::function<bool()> &condition, std::optional<koru::hw::Ticks> deadline,
                const std::string &what)
{
    endIfTerminating();
    Process *process = Process::current();
    std::atomic<bool> *ending = process != nullptr ? &process->state().terminating : nullptr;
    bool satisfied = false;
    state.machine().waitUntil(
        [&] {
            if (ending != nullptr && ending->load())
                return true;
            satisfied = condition();
            return satisfied;
        },
        // Every change of the user-mode system's state is followed by notify(), which wakes
        // every wait: no machine event alone ends one of these.
        deadline, what, koru::machine::WaitKeys{&state});
    endIfTerminating();
    return satisfied;
}

DWORD devinstOf(UserSystemState &state, const std::string &instanceId)
{
    const std::string key = koru::store::foldCase(instanceId);
    if (key == koru::store::foldCase(state.instanceByDevinst[1]))
        return 1;
    const auto it = state.devinstByInstance.find(key);
    if (it != state.devinstByInstance.end())
        return it->second;
    const DWORD handle = static_cast<DWORD>(state.instanceByDevinst.size());
    state.instanceByDevinst.push_back(instanceId);
    state.devinstByInstance[key] = handle;
    return handle;
}

std::string instanceOfDevinst(const UserSystemState &state, DWORD devinst)
{
    return devinst >= 1 && devinst < state.instanceByDevinst.size() ? state.instanceByDevinst[devinst] : std::string();
}

UserSystem::UserSystem(koru::kernel::Kernel &kernel, koru::store::MachineStores &stores, koru::pnp::PnpManager &pnp,
                       koru::pnp::DeviceInstaller &installer, UserSystemOptions options)
    : state_(std::make_unique<UserSystemState>(kernel, stores, pnp, installer, std::move(options)))
{
    UserSystem *expected = nullptr;
    if (!g_current.compare_exchange_strong(expected, this))
        throw std::logic_error("only one user-mode system may exist at a time");
    koru::setupapi::setProvider(&installedDevicesProvider());
}

UserSystem::~UserSystem()
{
    shutDown();
    for (const auto &thread : state_->threads)
        if (thread->host.joinable())
            thread->host.join();
    koru::setupapi::setProvider(nullptr);
    g_current.store(nullptr);
}

UserSystem *UserSystem::current()
{
    return g_current.load();
}

bool UserSystem::shutDown(koru::hw::Ticks limit)
{
    UserSystemState &state = *state_;
    koru::machine::Machine &machine = state.machine();
    {
        Guard guard(machine.lock());
        state.shuttingDown = true;
        for (auto &[name, service] : state.services)
            if (service->connected && service->status.dwCurrentState != SERVICE_STOPPED &&
                (service->status.dwControlsAccepted & SERVICE_ACCEPT_SHUTDOWN) != 0)
                queueControl(*service, SERVICE_CONTROL_SHUTDOWN);
        state.notify();
    }
    const bool clean = machine.runUntil([&] { return allEnded(state); }, limit);
    if (!clean) {
        {
            Guard guard(machine.lock());
            for (const auto &process : state.processes)
                if (!process->ended.set.load())
                    process->process->state().terminating = true;
            state.notify();
        }
        if (!machine.runUntil([&] { return allEnded(state); }, limit)) {
            std::fprintf(stderr, "user-mode system: a process did not end when it was terminated\n");
            std::abort();
        }
    }
    for (const auto &thread : state.threads)
        if (thread->host.joinable() && thread->ended.set.load())
            thread->host.join();
    {
        Guard guard(machine.lock());
        state.shuttingDown = false;
    }
    return clean;
}

std::vector<DebugText> UserSystem::debugOutput() const
{
    Guard guard(state_->machine().lock());
    return state_->debugOutput;
}

void UserSystem::clearDebugOutput()
{
    Guard guard(state_->machine().lock());
    state_->debugOutput.clear();
}

void UserSystem::setDebugObserver(std::function<void(const DebugText &)> observer)
{
    Guard guard(state_->machine().lock());
    state_->debugObserver = std::move(observer);
}

void UserSystem::endProcessAt(std::function<bool(const DebugText &)> when)
{
    Guard guard(state_->machine().lock());
    state_->endProcessAt = std::move(when);
}

std::vector<ProcessSummary> UserSystem::processes() const
{
    Guard guard(state_->machine().lock());
    std::vector<ProcessSummary> out;
    for (const auto &process : state_->processes) {
        ProcessSummary summary;
        summary.processId = process->id;
        summary.image = process->image;
        summary.commandLine = koru::store::utf16ToUtf8(process->commandLine);
        summary.ended = process->ended.set.load();
        summary.exitCode = process->exitCode;
        summary.started = process->started;
        summary.endedAt = process->endedAt;
        out.push_back(summary);
    }
    return out;
}

std::uint32_t UserSystem::serviceState(const std::string &name) const
{
    Guard guard(state_->machine().lock());
    ServiceRecord *service = findService(*state_, name);
    return service != nullptr ? service->status.dwCurrentState : 0;
}

koru::kernel::Kernel &UserSystem::kernel() { return state_->kernel; }
koru::store::MachineStores &UserSystem::stores() { return state_->stores; }
koru::pnp::PnpManager &UserSystem::pnp() { return state_->pnp; }
koru::pnp::DeviceInstaller &UserSystem::installer() { return state_->installer; }
const UserSystemOptions &UserSystem::options() const { return state_->options; }

} // namespace koru::win32
