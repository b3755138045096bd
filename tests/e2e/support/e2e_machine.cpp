// The whole-machine harness.
#include "e2e_machine.h"

#include <koru_machine/bug_check.h>
#include <koru_pnp/inf_file.h>
#include <koru_store/text.h>

#include <port_fix_app.h>
#include <port_fix_service.h>

#include <atomic>
#include <unistd.h>

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace koru::e2e {

namespace {

std::filesystem::path freshFolder()
{
    static std::atomic<unsigned> counter{0};
    auto path = std::filesystem::temp_directory_path() /
                ("koru-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path);
    return path;
}

} // namespace

koru::pnp::DriverImages packageImages()
{
    koru::pnp::DriverImages images;
    images.addDriver("serQelVex.sys", DriverEntry);
    images.addLibrary("serqelco.dll", KORU_E2E_COINSTALLER);
    return images;
}

E2eMachine::E2eMachine(std::string_view descriptionToml, E2eOptions options)
    : folder_(freshFolder()), description_(descriptionToml), options_(std::move(options))
{
    koru::machine::setBugCheckContext([] {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        return info ? std::string(info->test_suite_name()) + "." + info->name() : std::string();
    });
    start();
}

void E2eMachine::start()
{
    koru::host::HostOptions options;
    options.folder = folder_;
    options.description = koru::store::parseMachineDescription(description_, "e2e.toml");
    options.infFiles = {std::filesystem::path(KORU_PACKAGE_INF_DIR) / "serqelvex.inf",
                        std::filesystem::path(KORU_PACKAGE_INF_DIR) / "serqelvexport.inf"};
    options.images = packageImages();
    host_ = std::make_unique<koru::host::MachineHost>(std::move(options));
    host_->start();
    if (!options_.boardIdTools && !options_.userSystem)
        return;
    if (options_.boardIdTools && !toolsInstalled_) {
        std::string error;
        if (!host_->installer().installSoftware(koru::pnp::InfFile::load(KORU_SERVICE_INF), error))
            ADD_FAILURE() << "the board-ID tools do not install: " << error;
        toolsInstalled_ = true;
    }
    koru::win32::UserSystemOptions user = options_.user;
    if (options_.boardIdTools) {
        user.programs.add("PortFixService.exe", koru::portfix::PortFixServiceMain);
        user.programs.add("PortFixApp.exe", koru::portfix::PortFixAppMain);
    }
    user_ = std::make_unique<koru::win32::UserSystem>(host_->kernel(), host_->stores(), host_->pnp(), host_->installer(),
                                                      std::move(user));
    for (const std::string &failed : user_->startAutomaticServices())
        ADD_FAILURE() << "service " << failed << " does not start";
}

void E2eMachine::stopUserSystem()
{
    if (!user_)
        return;
    EXPECT_TRUE(user_->shutDown()) << "a program of the machine did not end at its shutdown";
    user_.reset();
}

E2eMachine::~E2eMachine()
{
    stopUserSystem();
    host_.reset();
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
}

bool E2eMachine::boot()
{
    return host_->runUntilPortsStarted();
}

bool E2eMachine::reboot()
{
    stopUserSystem();
    host_.reset();
    start();
    return boot();
}

bool E2eMachine::shutDownAndBoot(std::string_view descriptionToml)
{
    // As Windows shuts down: the services first, then the devices.
    stopUserSystem();
    if (!host_->power().shutdown().reached)
        return false;
    if (!descriptionToml.empty())
        description_ = descriptionToml;
    host_.reset();
    start();
    return boot();
}

std::optional<koru::host::ComPort> E2eMachine::port(unsigned slot, unsigned index)
{
    for (const auto &p : comPorts())
        if (p.slot == slot && p.index == index)
            return p;
    return std::nullopt;
}

std::shared_ptr<koru::kernel::NativeFile> E2eMachine::open(const std::string &comName, NTSTATUS *status)
{
    std::shared_ptr<koru::kernel::NativeFile> file;
    const NTSTATUS result = io().open(koru::store::utf8ToUtf16("\\??\\" + comName), GENERIC_READ | GENERIC_WRITE, 0, &file);
    if (status != nullptr)
        *status = result;
    return NT_SUCCESS(result) ? file : nullptr;
}

void E2eMachine::close(const std::shared_ptr<koru::kernel::NativeFile> &file)
{
    if (file)
        io().close(file);
}

std::string E2eMachine::value(const std::string &keyPath, const std::string &name)
{
    auto &registry = host_->stores().registry();
    const auto key = registry.openPath(keyPath);
    if (!key.ok())
        return {};
    const auto text = registry.string(key.value, name);
    return text.ok() ? text.value : std::string();
}

std::optional<std::string> E2eMachine::serialCommEntryOf(const std::string &comName)
{
    auto &registry = host_->stores().registry();
    const auto key = registry.openPath("\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\SERIALCOMM");
    if (!key.ok())
        return std::nullopt;
    for (std::uint32_t i = 0;; ++i) {
        const auto entry = registry.enumerateValue(key.value, i);
        if (!entry.ok())
            return std::nullopt;
        if (koru::store::decodeRegString(entry.value.data) == comName)
            return entry.value.name;
    }
}

} // namespace koru::e2e
