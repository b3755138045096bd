// The machine's object namespace for one boot: device names, symbolic links and device
// interfaces.
//
// Names are full object paths ("\Device\SERQELVEX_1", "\??\COM3") compared ignoring case
// (foldCase) and kept with the case first given. "\DosDevices\" and "\GLOBAL??\" name the
// same directory as "\??\"; links are stored and reported under "\??\".
//
// A device is an opaque handle (the kernel layer passes its DEVICE_OBJECT). A device
// interface belongs to a device instance (its instance ID, e.g.
// "VEX\SERQELVEX_1E5C000D\00030000:0000"): its symbolic link name is "\??\" + the
// instance ID with '\' turned into '#', '#', the class GUID in lower case, and "\" + the
// reference string when there is one.
// Enabling an interface makes that link point at the device name of the instance's physical
// device; disabling removes the link. Everything here is kept in memory: a boot starts empty.
// All calls are thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace koru::store {

using DeviceRef = const void *;

struct Guid {
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::array<std::uint8_t, 8> data4{};

    bool operator==(const Guid &other) const
    {
        return data1 == other.data1 && data2 == other.data2 && data3 == other.data3 &&
               data4 == other.data4;
    }
    bool operator!=(const Guid &other) const { return !(*this == other); }

    // "{86e0d1e0-8089-11d0-9ce4-08003e301f73}"
    std::string toString(bool upperCase = false) const;
    static std::optional<Guid> parse(std::string_view text); // with or without braces
};

enum class NameStatus {
    Ok,
    Collision,       // the name is taken
    NotFound,        // no such name, link or interface
    InvalidName,     // not a full object path ("\..."), or an empty component
    TooManyLinks,    // a chain of links that does not end (or is longer than 32)
    AlreadyInState,  // the interface is already enabled / disabled
};

struct ResolvedName {
    NameStatus status = NameStatus::NotFound;
    DeviceRef device = nullptr;
    std::string deviceName; // the device's name as created
    std::string remainder;  // what followed the device's name ("" or "\...")
};

struct DeviceInterface {
    std::string linkName; // "\??\...#{guid}[\ref]"
    Guid classGuid;
    std::string instanceId;
    std::string referenceString;
    std::string deviceName; // name of the physical device the link points at
    DeviceRef device = nullptr;
    bool enabled = false;
};

class ObjectNamespace
{
public:
    NameStatus createDevice(std::string_view name, DeviceRef device);
    // Forgets every name of `device` (its device names; links stay, dangling, as on Windows).
    void removeDevice(DeviceRef device);
    std::optional<std::string> deviceName(DeviceRef device) const;

    NameStatus createLink(std::string_view link, std::string_view target);
    NameStatus deleteLink(std::string_view link);
    std::optional<std::string> linkTarget(std::string_view link) const;
    // The names of the links in "\??\" ("COM3", ...), in order of their folded names.
    std::vector<std::string> dosDeviceNames() const;

    // Follows links (at most 32) to a device. "\??\COM3\x" resolves to COM3's device with
    // remainder "\x".
    ResolvedName resolve(std::string_view name) const;

    // Registers (once; again returns the same link) an interface of `classGuid` for the
    // instance whose physical device is `device` named `deviceName`.
    std::string registerInterface(std::string_view instanceId, const Guid &classGuid,
                                  std::string_view referenceString, DeviceRef device,
                                  std::string_view deviceName);
    NameStatus setInterfaceState(std::string_view linkName, bool enable);
    std::optional<DeviceInterface> interface(std::string_view linkName) const;
    std::vector<DeviceInterface> interfaces(const Guid &classGuid, bool enabledOnly) const;
    // Every interface registered for a device instance (the PnP manager disables them at
    // the instance's removal).
    std::vector<DeviceInterface> interfacesOf(std::string_view instanceId) const;

    // The canonical form of an object name: "\DosDevices\x" and "\GLOBAL??\x" become "\??\x";
    // "\??\GLOBALROOT\x" (the link to the namespace's root) becomes "\x".
    static std::string canonical(std::string_view name);

private:
    struct Entry {
        std::string name;
        DeviceRef device = nullptr; // devices
        std::string target;         // links
        bool isLink = false;
    };

    NameStatus createLinkLocked(const std::string &link, const std::string &target);

    mutable std::mutex mutex_;
    std::map<std::string, Entry> entries_;           // by folded canonical name
    std::map<std::string, DeviceInterface> interfaces_; // by folded link name
};

} // namespace koru::store
