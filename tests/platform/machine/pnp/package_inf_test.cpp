// The package's installation files, read by the machine's installer: which IDs load serQelVex
// for a card and for its ports, the card's port count, the key the board-ID flag lives under,
// the ports' coinstaller, and the board-ID tools with their service.
#include <koru_pnp/device_installer.h>
#include <koru_pnp/driver_images.h>

#include <koru_store/machine_description.h>
#include <koru_store/machine_stores.h>

#include "../store/temp_folder.h"

#include <gtest/gtest.h>

#include <cstdio>

using namespace koru::pnp;

namespace {

class PackageInf : public ::testing::Test
{
protected:
    void SetUp() override
    {
        installer.addInfFile(std::filesystem::path(KORU_PACKAGE_INF_DIR) / "serqelvex.inf");
        installer.addInfFile(std::filesystem::path(KORU_PACKAGE_INF_DIR) / "serqelvexport.inf");
        // The test coinstaller stands in for the package's under its file name.
        images.addLibrary("serqelco.dll", KORU_TEST_COINSTALLER);
        installer.claimLegacyPorts({1});
    }

    std::uint32_t numPorts(const std::string &instance)
    {
        auto &registry = stores.registry();
        const auto key = registry.openPath(DeviceInstaller::enumKeyPath(instance) + "\\Device Parameters");
        return key.ok() ? registry.dword(key.value, "NumPorts").value : ~0u;
    }

    std::string text(const std::string &path, const std::string &name)
    {
        const auto key = stores.registry().openPath(path);
        return key.ok() ? stores.registry().string(key.value, name).value : std::string();
    }

    TempFolder temp;
    koru::store::MachineStores stores{temp.path()};
    DriverImages images;
    DeviceInstaller installer{stores, images};
};

TEST_F(PackageInf, CardsInstallSerQelVexWithTheirPortCount)
{
    struct Case {
        const char *id;
        std::uint32_t ports;
    };
    const Case cases[] = {
        {"PCI\\VEN_1E5C&DEV_000D", 2}, // PCIE-T220
        {"PCI\\VEN_1E5C&DEV_001B", 4}, // PCI-T320
        {"PCI\\VEN_1E5C&DEV_001D", 8}, // PCI-T420
        {"PCI\\VEN_1E5C&DEV_0014", 0}, // PORT-CARD: the driver's subsystem table decides
    };
    unsigned n = 0;
    for (const Case &c : cases) {
        DeviceIdentity card;
        card.instanceId = std::string(c.id) + "&SUBSYS_00001E5C&REV_01\\" + std::to_string(++n);
        card.hardwareIds = {card.instanceId.substr(0, card.instanceId.find('\\', 4)), c.id};
        const InstallOutcome outcome = installer.install(card);
        ASSERT_TRUE(outcome.installed) << c.id << ": " << outcome.message;
        EXPECT_EQ(outcome.service, "serQelVex");
        EXPECT_EQ(numPorts(card.instanceId), c.ports) << c.id;
        EXPECT_EQ(text(DeviceInstaller::enumKeyPath(card.instanceId), "Class"), "MultiportSerial");
    }
    EXPECT_TRUE(stores.registry().openPath("\\Registry\\Machine\\Software\\Merolin").ok());
    EXPECT_EQ(text("\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\serQelVex", "ImagePath"),
              "\\SystemRoot\\System32\\drivers\\serQelVex.sys");
}

// Every model a machine description can name installs with its model's port count, and its
// ports install under the hardware IDs the driver gives them (with the model's subsystem).
TEST_F(PackageInf, EveryModelInstallsWithItsPortCountAndItsPortsInstallToo)
{
    unsigned n = 0;
    for (const std::string &name : koru::store::cardModelNames()) {
        SCOPED_TRACE(name);
        const auto model = koru::store::findCardModel(name);
        ASSERT_TRUE(model);
        char device[16], subsystem[16];
        std::snprintf(device, sizeof device, "%04X", model->typeCode);
        std::snprintf(subsystem, sizeof subsystem, "%04X", model->subsystemId);
        DeviceIdentity card;
        const std::string id = std::string("PCI\\VEN_1E5C&DEV_") + device;
        card.instanceId = id + "&SUBSYS_" + subsystem + "1E5C&REV_01\\" + std::to_string(++n);
        card.hardwareIds = {card.instanceId.substr(0, card.instanceId.find('\\', 4)), id};
        const InstallOutcome outcome = installer.install(card);
        ASSERT_TRUE(outcome.installed) << outcome.message;
        EXPECT_EQ(numPorts(card.instanceId), model->ports);

        std::string portId = std::string("VEX\\SERQELVEX_") + device + "1E5C";
        if (model->subsystemId != 0)
            portId += std::string("_") + subsystem + "1E5C";
        DeviceIdentity port;
        port.instanceId = portId + "\\0003000" + std::to_string(n) + ":0000";
        port.hardwareIds = {portId};
        EXPECT_TRUE(installer.install(port).installed) << portId;
    }
    EXPECT_GT(n, 0u);
}

TEST_F(PackageInf, PortsInstallInThePortsClassWithTheCoinstaller)
{
    for (const char *id : {"VEX\\SERQELVEX_000D1E5C", "VEX\\SERQELVEX_000D1E5C_005D1E5C"}) {
        DeviceIdentity port;
        port.instanceId = std::string(id) + "\\00030000:0001";
        port.hardwareIds = {id};
        port.uiNumber = 1;
        const InstallOutcome outcome = installer.install(port);
        ASSERT_TRUE(outcome.installed) << id << ": " << outcome.message;
        EXPECT_EQ(outcome.service, "serQelVex");
        const std::string key = DeviceInstaller::enumKeyPath(port.instanceId);
        EXPECT_EQ(text(key, "Class"), "Ports");
        EXPECT_NE(text(key + "\\Device Parameters", "PortName"), "");
        EXPECT_EQ(text(key, "FriendlyName"), "Test Port Number 1"); // the coinstaller's name is kept
    }
    DeviceIdentity unknown;
    unknown.instanceId = "VEX\\SERQELVEX_00991E5C\\1";
    unknown.hardwareIds = {"VEX\\SERQELVEX_00991E5C"};
    EXPECT_FALSE(installer.install(unknown).installed);
}

TEST_F(PackageInf, TheBoardIdToolsInstallInTheirFolderWithTheirService)
{
    std::string error;
    ASSERT_TRUE(installer.installSoftware(koru::pnp::InfFile::load(KORU_SERVICE_INF), error)) << error;
    for (const char *file : {"PortFixApp.exe", "PortFixService.exe", "QelComChange.dll"}) {
        const auto mapped =
            stores.paths().map(std::string("C:\\Program Files (x86)\\Merolin\\KORU\\PCI QEL KORU\\service_BID\\") + file);
        EXPECT_TRUE(std::filesystem::is_regular_file(mapped.host)) << file;
    }
    const std::string service = "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\srv_qelBoardID";
    // Quoted, so that the path with its blanks names this program and no other.
    EXPECT_EQ(text(service, "ImagePath"),
              "\"C:\\Program Files (x86)\\Merolin\\KORU\\PCI QEL KORU\\service_BID\\PortFixService.exe\"");
    const auto key = stores.registry().openPath(service);
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(stores.registry().dword(key.value, "Type").value, 0x10u);
    EXPECT_EQ(stores.registry().dword(key.value, "Start").value, 2u);
}

} // namespace
