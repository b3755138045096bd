// The board-ID tools installed on and run by a hosted machine.
#include <koru_simhost/board_id_tools.h>

#include <koru_machine/processor_lock.h>
#include <koru_pnp/device_installer.h>
#include <koru_pnp/inf_file.h>
#include <koru_store/store_error.h>

#include <port_fix_app.h>
#include <port_fix_service.h>

#include <windows.h>

namespace koru::simhost {

namespace {

constexpr const char *ServiceName = "srv_qelBoardID";
constexpr const char *ServiceKey = "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\srv_qelBoardID";
constexpr const char *FlagKey = "\\Registry\\Machine\\Software\\Merolin\\KORU_BID_Flag";
constexpr const char *AppImage = "PortFixApp.exe";

// Longer than the service's look at the flag (every second) and its wait before it starts
// PortFixApp (three seconds), so a quiet window means nothing more is on its way.
constexpr koru::hw::Ticks QuietWindow = 6 * koru::hw::TicksPerSecond;

} // namespace

bool boardIdToolsInstalled(koru::host::MachineHost &host)
{
    koru::machine::ProcessorGuard guard(host.machine().lock());
    return host.stores().registry().openPath(ServiceKey).ok();
}

BoardIdTools::BoardIdTools(koru::host::MachineHost &host) : host_(host)
{
    if (!boardIdToolsInstalled(host_)) {
        std::string error;
        koru::machine::ProcessorGuard guard(host_.machine().lock());
        if (!host_.installer().installSoftware(koru::pnp::InfFile::load(KORU_SIMHOST_SERVICE_INF), error))
            throw koru::store::StoreError("the board-ID tools cannot be installed: " + error);
    }
    koru::win32::UserSystemOptions options;
    options.programs.add("PortFixService.exe", koru::portfix::PortFixServiceMain);
    options.programs.add(AppImage, koru::portfix::PortFixAppMain);
    user_ = std::make_unique<koru::win32::UserSystem>(host_.kernel(), host_.stores(), host_.pnp(), host_.installer(),
                                                      std::move(options));
    const auto failed = user_->startAutomaticServices();
    if (!failed.empty())
        throw koru::store::StoreError("the service " + failed.front() + " does not start");
}

BoardIdTools::~BoardIdTools()
{
    if (user_)
        shutDown();
}

bool BoardIdTools::shutDown()
{
    if (!user_)
        return true;
    const bool ended = user_->shutDown();
    user_.reset();
    return ended;
}

std::size_t BoardIdTools::appRuns() const
{
    std::size_t runs = 0;
    for (const auto &process : user_->processes())
        runs += process.image == AppImage;
    return runs;
}

bool BoardIdTools::appRunning() const
{
    for (const auto &process : user_->processes())
        if (process.image == AppImage && !process.ended)
            return true;
    return false;
}

BoardIdToolsState BoardIdTools::state()
{
    BoardIdToolsState out;
    if (!user_) {
        out.serviceState = SERVICE_STOPPED; // shut down with the user-mode side
        return out;
    }
    koru::machine::ProcessorGuard guard(host_.machine().lock());
    out.serviceState = user_->serviceState(ServiceName);
    for (const auto &process : user_->processes()) {
        if (process.image != AppImage)
            continue;
        ++out.appRuns;
        if (process.ended)
            out.lastExitCode = process.exitCode;
        else
            out.appRunning = true;
    }
    auto &registry = host_.stores().registry();
    const auto key = registry.openPath(FlagKey);
    if (key.ok()) {
        const auto value = registry.dword(key.value, "AllQelPortInstalled");
        if (value.ok())
            out.flag = value.value;
    }
    return out;
}

bool BoardIdTools::settle(koru::hw::Ticks limit)
{
    auto &clock = host_.machine();
    const koru::hw::Ticks end = clock.now() + limit;
    std::size_t runs = state().appRuns;
    for (;;) {
        clock.runFor(QuietWindow);
        const BoardIdToolsState now = state();
        const bool pnpIdle = [&] {
            koru::machine::ProcessorGuard guard(clock.lock());
            return host_.pnp().idle();
        }();
        if (now.appRuns == runs && !now.appRunning && now.flag == 0 && pnpIdle)
            return true;
        runs = now.appRuns;
        if (clock.now() >= end)
            return false;
    }
}

} // namespace koru::simhost
