// The object namespace: device names, links followed to their device, device interfaces
// and GUID text forms.
#include <koru_store/object_namespace.h>

#include <gtest/gtest.h>

using namespace koru::store;

namespace {

int deviceA, deviceB;
const Guid ComPort = *Guid::parse("{86E0D1E0-8089-11D0-9CE4-08003E301F73}");

} // namespace

TEST(ObjectNamespace, LinksResolveToTheirDeviceIgnoringCase)
{
    ObjectNamespace names;
    ASSERT_EQ(names.createDevice("\\Device\\SERQELVEX_1", &deviceA), NameStatus::Ok);
    ASSERT_EQ(names.createLink("\\DosDevices\\COM3", "\\Device\\SERQELVEX_1"), NameStatus::Ok);
    for (const char *name : {"\\??\\COM3", "\\DosDevices\\com3", "\\GLOBAL??\\Com3", "\\device\\serqelvex_1"}) {
        const ResolvedName resolved = names.resolve(name);
        EXPECT_EQ(resolved.status, NameStatus::Ok) << name;
        EXPECT_EQ(resolved.device, &deviceA) << name;
        EXPECT_EQ(resolved.deviceName, "\\Device\\SERQELVEX_1");
        EXPECT_EQ(resolved.remainder, "");
    }
    EXPECT_EQ(names.resolve("\\??\\COM3\\extra").remainder, "\\extra");
    // The root link: a device by its own name, or a DOS name again, from the DOS namespace.
    for (const char *name : {"\\??\\GLOBALROOT\\Device\\SERQELVEX_1", "\\GLOBAL??\\globalroot\\??\\COM3",
                             "\\??\\GLOBALROOT\\GLOBAL??\\COM3"}) {
        const ResolvedName resolved = names.resolve(name);
        EXPECT_EQ(resolved.status, NameStatus::Ok) << name;
        EXPECT_EQ(resolved.device, &deviceA) << name;
    }
    EXPECT_EQ(names.resolve("\\??\\GLOBALROOTX\\Device\\SERQELVEX_1").status, NameStatus::NotFound);
    EXPECT_EQ(names.resolve("\\??\\GLOBALROOT").status, NameStatus::NotFound);
    EXPECT_EQ(names.linkTarget("\\??\\com3").value_or(""), "\\Device\\SERQELVEX_1");
    EXPECT_EQ(names.dosDeviceNames(), std::vector<std::string>{"COM3"});
}

TEST(ObjectNamespace, CollisionsAndMissingNames)
{
    ObjectNamespace names;
    ASSERT_EQ(names.createDevice("\\Device\\X", &deviceA), NameStatus::Ok);
    EXPECT_EQ(names.createDevice("\\DEVICE\\x", &deviceB), NameStatus::Collision);
    ASSERT_EQ(names.createLink("\\??\\COM3", "\\Device\\X"), NameStatus::Ok);
    EXPECT_EQ(names.createLink("\\DosDevices\\COM3", "\\Device\\Y"), NameStatus::Collision);
    EXPECT_EQ(names.resolve("\\??\\COM4").status, NameStatus::NotFound);
    EXPECT_EQ(names.deleteLink("\\??\\COM4"), NameStatus::NotFound);
    EXPECT_EQ(names.deleteLink("\\Device\\X"), NameStatus::NotFound); // a device is not a link
    EXPECT_EQ(names.createDevice("Device\\Z", &deviceB), NameStatus::InvalidName);
    EXPECT_EQ(names.createLink("\\??\\A", "\\Device\\\\B"), NameStatus::InvalidName);
}

TEST(ObjectNamespace, DeletedLinkAndRemovedDeviceNoLongerResolve)
{
    ObjectNamespace names;
    names.createDevice("\\Device\\X", &deviceA);
    names.createLink("\\??\\COM3", "\\Device\\X");
    names.createLink("\\??\\COM4", "\\Device\\X");
    EXPECT_EQ(names.deleteLink("\\DosDevices\\COM3"), NameStatus::Ok);
    EXPECT_EQ(names.resolve("\\??\\COM3").status, NameStatus::NotFound);
    names.removeDevice(&deviceA);
    EXPECT_EQ(names.resolve("\\??\\COM4").status, NameStatus::NotFound); // dangling link
    EXPECT_FALSE(names.deviceName(&deviceA).has_value());
    EXPECT_EQ(names.createDevice("\\Device\\X", &deviceB), NameStatus::Ok);
    EXPECT_EQ(names.resolve("\\??\\COM4").device, &deviceB);
}

TEST(ObjectNamespace, LinkLoopsEnd)
{
    ObjectNamespace names;
    names.createLink("\\??\\A", "\\??\\B");
    names.createLink("\\??\\B", "\\??\\A");
    EXPECT_EQ(names.resolve("\\??\\A").status, NameStatus::TooManyLinks);
}

TEST(ObjectNamespace, DeviceInterfaceLinkFollowsItsState)
{
    ObjectNamespace names;
    names.createDevice("\\Device\\00000042", &deviceA);
    const std::string link = names.registerInterface("VEX\\SERQELVEX_1E5C000D\\00030000:0000",
                                                     ComPort, "", &deviceA, "\\Device\\00000042");
    EXPECT_EQ(link, "\\??\\VEX#SERQELVEX_1E5C000D#00030000:0000#{86e0d1e0-8089-11d0-9ce4-08003e301f73}");
    EXPECT_EQ(names.registerInterface("VEX\\SERQELVEX_1E5C000D\\00030000:0000", ComPort, "", &deviceA,
                                      "\\Device\\00000042"),
              link);
    EXPECT_EQ(names.resolve(link).status, NameStatus::NotFound);
    EXPECT_TRUE(names.interfaces(ComPort, true).empty());

    ASSERT_EQ(names.setInterfaceState(link, true), NameStatus::Ok);
    EXPECT_EQ(names.setInterfaceState(link, true), NameStatus::AlreadyInState);
    EXPECT_EQ(names.resolve(link).device, &deviceA);
    ASSERT_EQ(names.interfaces(ComPort, true).size(), 1u);
    EXPECT_EQ(names.interfaces(ComPort, true)[0].instanceId, "VEX\\SERQELVEX_1E5C000D\\00030000:0000");

    ASSERT_EQ(names.setInterfaceState(link, false), NameStatus::Ok);
    EXPECT_EQ(names.setInterfaceState(link, false), NameStatus::AlreadyInState);
    EXPECT_EQ(names.resolve(link).status, NameStatus::NotFound);
    EXPECT_EQ(names.interfaces(ComPort, false).size(), 1u);
    EXPECT_EQ(names.setInterfaceState("\\??\\unknown", true), NameStatus::NotFound);
}

TEST(ObjectNamespace, ReferenceStringIsLeftOverWhenOpened)
{
    ObjectNamespace names;
    names.createDevice("\\Device\\P", &deviceA);
    const std::string one = names.registerInterface("ROOT\\X\\0000", ComPort, "one", &deviceA, "\\Device\\P");
    const std::string two = names.registerInterface("ROOT\\X\\0000", ComPort, "two", &deviceA, "\\Device\\P");
    EXPECT_NE(one, two);
    EXPECT_EQ(one.substr(one.size() - 4), "\\one");
    names.setInterfaceState(one, true);
    names.setInterfaceState(two, true);
    EXPECT_EQ(names.resolve(two).remainder, "\\two");
    names.setInterfaceState(one, false); // the shared link stays for "two"
    EXPECT_EQ(names.resolve(two).device, &deviceA);
    names.setInterfaceState(two, false);
    EXPECT_EQ(names.resolve(two).status, NameStatus::NotFound);
}

TEST(Guid, ParseAndPrint)
{
    const auto guid = Guid::parse("E0B27630-5434-11D3-B890-00C04FAD5171");
    ASSERT_TRUE(guid.has_value());
    EXPECT_EQ(guid->data1, 0xE0B27630u);
    EXPECT_EQ(guid->data4[7], 0x71);
    EXPECT_EQ(guid->toString(true), "{E0B27630-5434-11D3-B890-00C04FAD5171}");
    EXPECT_FALSE(Guid::parse("{E0B27630-5434-11D3-B890-00C04FAD517}").has_value());
    EXPECT_FALSE(Guid::parse("{E0B27630x5434-11D3-B890-00C04FAD5171}").has_value());
    EXPECT_FALSE(Guid::parse("{G0B27630-5434-11D3-B890-00C04FAD5171}").has_value());
}
