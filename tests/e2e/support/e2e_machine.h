// The whole-machine harness: a machine folder booted from a description with the package as it
// is installed (serQelVex entered at its DriverEntry as the image serQelVex.sys, the package's
// installation files, the coinstaller serqelco loaded as the shared library it is), run in
// stepped time with the verifier on; its COM ports found and opened by their DOS names.
//
// With the board-ID tools, the package's service installation file is installed at the first
// boot (PortFixService, PortFixApp and QelComChange in their folder, the service registered), the
// machine's user-mode side runs them as the installed program images they are, and every boot
// starts the automatic services before the cards come up, as Windows does; a shutdown stops them
// first.
#pragma once

#include <koru_host/machine_host.h>
#include <koru_kernel/native_io.h>
#include <koru_win32/user_system.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace koru::e2e {

using koru::hw::Ticks;
constexpr Ticks Ms = koru::hw::TicksPerMillisecond;

struct E2eOptions {
    bool boardIdTools = false;
    // The user-mode side without the board-ID tools (for Win32 calls of a test's own process).
    bool userSystem = false;
    // What the user-mode side is given at each boot (the tools' images are added).
    koru::win32::UserSystemOptions user;
};

class E2eMachine
{
public:
    // A fresh folder booted from the description's text.
    explicit E2eMachine(std::string_view descriptionToml, E2eOptions options = {});
    ~E2eMachine();

    // Runs until every port of the described cards has started (false when it did not).
    bool boot();
    // Shuts the machine down and boots the same folder again (the registry and the COM
    // database carry over).
    bool reboot();
    // A real reboot: the system shuts down through the power manager (IRP_MJ_SHUTDOWN, query
    // and set S5), then the same folder boots with `descriptionToml` (cards moved, added or
    // removed) or, when it is empty, with the description it had. The registry and the Windows
    // directory carry over.
    bool shutDownAndBoot(std::string_view descriptionToml = {});

    std::vector<koru::host::ComPort> comPorts() { return host_->comPorts(); }
    std::optional<koru::host::ComPort> port(unsigned slot, unsigned index);

    // Opens "\??\COMn" for reading and writing; null when the open failed (status in *status).
    std::shared_ptr<koru::kernel::NativeFile> open(const std::string &comName, NTSTATUS *status = nullptr);
    void close(const std::shared_ptr<koru::kernel::NativeFile> &file);
    // A registry string value, "" when missing.
    std::string value(const std::string &keyPath, const std::string &name);
    // The "SERIALCOMM" entry whose data is `comName` (its value name, the device name), if any.
    std::optional<std::string> serialCommEntryOf(const std::string &comName);

    void runFor(Ticks duration) { host_->machine().runFor(duration); }
    void runUntilIdle() { host_->runUntilIdle(); }

    koru::host::MachineHost &host() { return *host_; }
    koru::kernel::NativeIo &io() { return host_->io(); }
    // The user-mode side (with the board-ID tools), or null.
    koru::win32::UserSystem *user() { return user_.get(); }
    const std::filesystem::path &folder() const { return folder_; }

private:
    void start();
    void stopUserSystem();

    std::filesystem::path folder_;
    std::string description_;
    E2eOptions options_;
    bool toolsInstalled_ = false;
    std::unique_ptr<koru::host::MachineHost> host_;
    std::unique_ptr<koru::win32::UserSystem> user_;
};

// The installed images of the package on this host.
koru::pnp::DriverImages packageImages();

} // namespace koru::e2e
