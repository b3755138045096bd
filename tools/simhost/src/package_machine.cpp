// Booting a machine folder with the package, and its COM ports as a Windows program lists them.
#include <koru_simhost/package_machine.h>

#include <koru_machine/processor_lock.h>
#include <koru_pnp/device_installer.h>
#include <koru_store/store_error.h>
#include <koru_store/text.h>

#include <cctype>
#include <fstream>
#include <sstream>

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace koru::simhost {

namespace {

std::string readText(const std::filesystem::path &file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw koru::store::DescriptionError(file.string(), 0, "cannot be read");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Writes the folder's description through a temporary file, so a failed write leaves the
// old one whole.
void writeDescription(const std::filesystem::path &file, const std::string &text)
{
    const std::filesystem::path temporary = file.string() + ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush())
            throw koru::store::StoreError("cannot write " + temporary.string());
    }
    std::filesystem::rename(temporary, file);
}

// The value of "VEN_xxxx" or "DEV_xxxx" in a PCI device ID.
std::optional<std::uint16_t> pciField(const std::string &deviceId, const std::string &field)
{
    const auto at = deviceId.find(field);
    if (at == std::string::npos || at + field.size() + 4 > deviceId.size())
        return std::nullopt;
    const std::string digits = deviceId.substr(at + field.size(), 4);
    for (const char c : digits)
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
    return static_cast<std::uint16_t>(std::stoul(digits, nullptr, 16));
}

} // namespace

koru::pnp::DriverImages packageImages()
{
    koru::pnp::DriverImages images;
    images.addDriver("serQelVex.sys", DriverEntry);
    images.addLibrary("serqelco.dll", KORU_SIMHOST_COINSTALLER);
    return images;
}

std::vector<std::filesystem::path> packageInfFiles()
{
    const std::filesystem::path dir(KORU_SIMHOST_INF_DIR);
    return {dir / "serqelvex.inf", dir / "serqelvexport.inf"};
}

std::string comNameOf(const std::string &text)
{
    std::string name = text;
    if (name.rfind("\\\\.\\", 0) == 0 || name.rfind("\\\\?\\", 0) == 0)
        name = name.substr(4);
    if (!name.empty() && name.back() == ':')
        name.pop_back();
    if (name.size() < 4 || name.size() > 6)
        return {};
    for (std::size_t i = 0; i < 3; ++i)
        name[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[i])));
    if (name.compare(0, 3, "COM") != 0)
        return {};
    for (std::size_t i = 3; i < name.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(name[i])))
            return {};
    const unsigned long number = std::stoul(name.substr(3));
    if (number < 1 || number > 256 || name[3] == '0')
        return {};
    return name;
}

PackageMachine::PackageMachine(PackageOptions options) : folder_(std::move(options.folder))
{
    // A description given is read first: a bad one is refused before the folder is touched.
    std::optional<std::string> givenText;
    std::optional<koru::store::MachineDescription> given;
    if (options.descriptionFile) {
        givenText = readText(*options.descriptionFile);
        given = koru::store::parseMachineDescription(*givenText, options.descriptionFile->string());
    }
    const bool hadDescription = std::filesystem::exists(folder_ / "machine.toml");

    koru::host::HostOptions host;
    host.folder = folder_;
    host.description = std::move(given);
    host.infFiles = packageInfFiles();
    host.images = packageImages();
    host_ = std::make_unique<koru::host::MachineHost>(std::move(host));

    // The folder is this host's now: its description from here on is the one given, or the
    // built-in machine for a new folder.
    const auto file = host_->stores().folder().descriptionFile();
    if (givenText)
        writeDescription(file, *givenText);
    else if (!hadDescription)
        writeDescription(file, std::string(koru::store::defaultMachineDescriptionText()));

    process_ = std::make_unique<koru::win32::Process>(options.processImage, koru::win32::Caller::User);
    koru::win32::Process::setDefault(process_.get());
    host_->start();
    if (options.boardIdTools)
        tools_ = std::make_unique<BoardIdTools>(*host_);
}

PackageMachine::~PackageMachine()
{
    stopPaced();
    // As Windows shuts down: the services first, then the devices.
    tools_.reset();
    koru::win32::Process::setDefault(nullptr);
    process_.reset();
    host_.reset();
}

bool PackageMachine::boot(koru::hw::Ticks limit, koru::hw::Ticks toolsLimit)
{
    if (!host_->runUntilPortsStarted(limit))
        return false;
    settleTools(toolsLimit);
    return true;
}

bool PackageMachine::settleTools(koru::hw::Ticks limit)
{
    toolsAtRest_ = !tools_ || tools_->settle(limit);
    return toolsAtRest_;
}

void PackageMachine::startPaced(double scale)
{
    host_->machine().startPaced(scale);
}

void PackageMachine::stopPaced()
{
    if (host_)
        host_->machine().stopPaced();
}

const std::string &PackageMachine::descriptionSource() const
{
    return host_->description().source;
}

std::vector<SimulatedPort> PackageMachine::ports()
{
    // The device tree and the registry change while the machine runs.
    koru::machine::ProcessorGuard guard(host_->machine().lock());
    auto &registry = host_->stores().registry();
    std::vector<SimulatedPort> ports;
    for (const auto &com : host_->comPorts()) {
        SimulatedPort port;
        port.name = com.name;
        port.friendlyName = com.friendlyName;
        port.slot = com.slot;
        port.index = com.index;
        port.started = com.node != nullptr && com.node->started();
        const auto key = registry.openPath(koru::pnp::DeviceInstaller::enumKeyPath(com.instanceId));
        if (key.ok()) {
            const auto description = registry.string(key.value, "DeviceDesc");
            if (description.ok())
                port.description = description.value;
        }
        // A Windows program reads the vendor and device IDs from the PCI device the port
        // belongs to.
        if (com.node != nullptr && com.node->parent != nullptr) {
            const auto vendor = pciField(com.node->parent->deviceId, "VEN_");
            const auto device = pciField(com.node->parent->deviceId, "DEV_");
            if (vendor && device) {
                port.vendorId = *vendor;
                port.productId = *device;
                port.hasIds = true;
            }
        }
        ports.push_back(std::move(port));
    }
    return ports;
}

std::optional<SimulatedPort> PackageMachine::port(const std::string &comName)
{
    const std::string wanted = comNameOf(comName);
    if (wanted.empty())
        return std::nullopt;
    for (auto &port : ports())
        if (port.name == wanted)
            return port;
    return std::nullopt;
}

} // namespace koru::simhost
