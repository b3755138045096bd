// The object namespace of one boot: device names, symbolic links (followed to the device
// they lead to), device interfaces with their link names and state, and GUID text forms.
#include <koru_store/object_namespace.h>

#include <koru_store/text.h>

#include <cctype>
#include <cstdio>

namespace koru::store {

namespace {

constexpr std::size_t MaxLinkDepth = 32;

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && equalIgnoringCase(text.substr(0, prefix.size()), prefix);
}

std::string interfaceBase(const DeviceInterface &entry)
{
    if (entry.referenceString.empty())
        return entry.linkName;
    return entry.linkName.substr(0, entry.linkName.size() - entry.referenceString.size() - 1);
}

bool validObjectName(std::string_view name)
{
    if (name.size() < 2 || name.front() != '\\' || name.back() == '\\')
        return false;
    return name.find("\\\\") == std::string_view::npos;
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

std::string Guid::toString(bool upperCase) const
{
    char text[39];
    std::snprintf(text, sizeof text,
                  upperCase ? "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}"
                            : "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                  static_cast<unsigned>(data1), data2, data3, data4[0], data4[1], data4[2],
                  data4[3], data4[4], data4[5], data4[6], data4[7]);
    return text;
}

std::optional<Guid> Guid::parse(std::string_view text)
{
    if (text.size() == 38 && text.front() == '{' && text.back() == '}')
        text = text.substr(1, 36);
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
        return std::nullopt;
    std::uint8_t bytes[16];
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23)
            continue;
        const int hi = hexDigit(text[i]), lo = hexDigit(text[i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        bytes[n++] = static_cast<std::uint8_t>(hi << 4 | lo);
        ++i;
    }
    Guid guid;
    guid.data1 = std::uint32_t(bytes[0]) << 24 | std::uint32_t(bytes[1]) << 16 |
                 std::uint32_t(bytes[2]) << 8 | bytes[3];
    guid.data2 = static_cast<std::uint16_t>(bytes[4] << 8 | bytes[5]);
    guid.data3 = static_cast<std::uint16_t>(bytes[6] << 8 | bytes[7]);
    for (std::size_t i = 0; i < 8; ++i)
        guid.data4[i] = bytes[8 + i];
    return guid;
}

std::string ObjectNamespace::canonical(std::string_view name)
{
    std::string full(name);
    for (std::string_view alias : {std::string_view("\\DosDevices\\"), std::string_view("\\GLOBAL??\\")}) {
        if (startsWithIgnoringCase(full, alias)) {
            full = "\\??\\" + full.substr(alias.size());
            break;
        }
    }
    // "\??\GLOBALROOT" is the link Windows keeps to the root of the namespace, so that a Win32
    // name ("\\?\GLOBALROOT\Device\X") can reach a device that has no DOS name.
    constexpr std::string_view root = "\\??\\GLOBALROOT";
    if (startsWithIgnoringCase(full, root) && full.size() > root.size() && full[root.size()] == '\\')
        return canonical(std::string_view(full).substr(root.size()));
    return full;
}

NameStatus ObjectNamespace::createDevice(std::string_view name, DeviceRef device)
{
    const std::string full = canonical(name);
    if (!validObjectName(full) || !device)
        return NameStatus::InvalidName;
    std::lock_guard lock(mutex_);
    const auto [it, inserted] = entries_.try_emplace(foldCase(full));
    if (!inserted)
        return NameStatus::Collision;
    it->second.name = full;
    it->second.device = device;
    return NameStatus::Ok;
}

void ObjectNamespace::removeDevice(DeviceRef device)
{
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (!it->second.isLink && it->second.device == device)
            it = entries_.erase(it);
        else
            ++it;
    }
}

std::optional<std::string> ObjectNamespace::deviceName(DeviceRef device) const
{
    std::lock_guard lock(mutex_);
    for (const auto &[key, entry] : entries_) {
        if (!entry.isLink && entry.device == device)
            return entry.name;
    }
    return std::nullopt;
}

NameStatus ObjectNamespace::createLinkLocked(const std::string &link, const std::string &target)
{
    if (!validObjectName(link) || !validObjectName(target))
        return NameStatus::InvalidName;
    const auto [it, inserted] = entries_.try_emplace(foldCase(link));
    if (!inserted)
        return NameStatus::Collision;
    it->second.name = link;
    it->second.target = target;
    it->second.isLink = true;
    return NameStatus::Ok;
}

NameStatus ObjectNamespace::createLink(std::string_view link, std::string_view target)
{
    std::lock_guard lock(mutex_);
    return createLinkLocked(canonical(link), canonical(target));
}

NameStatus ObjectNamespace::deleteLink(std::string_view link)
{
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(foldCase(canonical(link)));
    if (it == entries_.end() || !it->second.isLink)
        return NameStatus::NotFound;
    entries_.erase(it);
    return NameStatus::Ok;
}

std::optional<std::string> ObjectNamespace::linkTarget(std::string_view link) const
{
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(foldCase(canonical(link)));
    if (it == entries_.end() || !it->second.isLink)
        return std::nullopt;
    return it->second.target;
}

std::vector<std::string> ObjectNamespace::dosDeviceNames() const
{
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    const std::string prefix = "\\??\\";
    for (const auto &[key, entry] : entries_) {
        if (entry.isLink && key.compare(0, prefix.size(), prefix) == 0 &&
            entry.name.find('\\', prefix.size()) == std::string::npos)
            names.push_back(entry.name.substr(prefix.size()));
    }
    return names;
}

ResolvedName ObjectNamespace::resolve(std::string_view name) const
{
    std::lock_guard lock(mutex_);
    std::string current = canonical(name);
    ResolvedName result;
    if (!validObjectName(current)) {
        result.status = NameStatus::InvalidName;
        return result;
    }
    for (std::size_t depth = 0; depth <= MaxLinkDepth; ++depth) {
        // The longest prefix, ending at a name boundary, that is a device or a link.
        const Entry *found = nullptr;
        std::size_t length = current.size();
        while (length > 0) {
            const auto it = entries_.find(foldCase(std::string_view(current).substr(0, length)));
            if (it != entries_.end()) {
                found = &it->second;
                break;
            }
            length = current.rfind('\\', length - 1);
            if (length == std::string::npos || length == 0)
                break;
        }
        if (!found) {
            result.status = NameStatus::NotFound;
            return result;
        }
        const std::string remainder = current.substr(length);
        if (!found->isLink) {
            result.status = NameStatus::Ok;
            result.device = found->device;
            result.deviceName = found->name;
            result.remainder = remainder;
            return result;
        }
        current = canonical(found->target) + remainder;
    }
    result.status = NameStatus::TooManyLinks;
    return result;
}

std::string ObjectNamespace::registerInterface(std::string_view instanceId, const Guid &classGuid,
                                               std::string_view referenceString, DeviceRef device,
                                               std::string_view deviceName)
{
    std::string link = "\\??\\";
    for (char c : instanceId)
        link.push_back(c == '\\' ? '#' : c);
    link += "#" + classGuid.toString();
    if (!referenceString.empty())
        link += "\\" + std::string(referenceString);

    std::lock_guard lock(mutex_);
    const auto [it, inserted] = interfaces_.try_emplace(foldCase(link));
    if (inserted) {
        it->second.linkName = link;
        it->second.classGuid = classGuid;
        it->second.instanceId = std::string(instanceId);
        it->second.referenceString = std::string(referenceString);
    }
    // A device re-created for the same instance (a restart) takes the registration over.
    it->second.device = device;
    it->second.deviceName = std::string(deviceName);
    return it->second.linkName;
}

NameStatus ObjectNamespace::setInterfaceState(std::string_view linkName, bool enable)
{
    std::lock_guard lock(mutex_);
    const auto it = interfaces_.find(foldCase(canonical(linkName)));
    if (it == interfaces_.end())
        return NameStatus::NotFound;
    DeviceInterface &entry = it->second;
    if (entry.enabled == enable)
        return NameStatus::AlreadyInState;
    // The link object is the name without the reference string: opening "<link>\<ref>"
    // reaches the device with "\<ref>" left over, as a create request carries it.
    const std::string base = interfaceBase(entry);
    bool shared = false;
    for (const auto &[key, other] : interfaces_)
        shared = shared || (&other != &entry && other.enabled &&
                            foldCase(interfaceBase(other)) == foldCase(base));
    if (enable && !shared) {
        const NameStatus status = createLinkLocked(base, entry.deviceName);
        if (status != NameStatus::Ok)
            return status;
    } else if (!enable && !shared) {
        entries_.erase(foldCase(base));
    }
    entry.enabled = enable;
    return NameStatus::Ok;
}

std::optional<DeviceInterface> ObjectNamespace::interface(std::string_view linkName) const
{
    std::lock_guard lock(mutex_);
    const auto it = interfaces_.find(foldCase(canonical(linkName)));
    if (it == interfaces_.end())
        return std::nullopt;
    return it->second;
}

std::vector<DeviceInterface> ObjectNamespace::interfaces(const Guid &classGuid, bool enabledOnly) const
{
    std::lock_guard lock(mutex_);
    std::vector<DeviceInterface> result;
    for (const auto &[key, entry] : interfaces_) {
        if (entry.classGuid == classGuid && (entry.enabled || !enabledOnly))
            result.push_back(entry);
    }
    return result;
}

std::vector<DeviceInterface> ObjectNamespace::interfacesOf(std::string_view instanceId) const
{
    std::lock_guard lock(mutex_);
    std::vector<DeviceInterface> result;
    const std::string wanted = foldCase(instanceId);
    for (const auto &[key, entry] : interfaces_) {
        if (foldCase(entry.instanceId) == wanted)
            result.push_back(entry);
    }
    return result;
}

} // namespace koru::store
