// The machine's registry: a tree of keys with typed values, kept in one SQLite database so
// that it outlives a boot.
//
// Keys are named case-insensitively (foldCase) and keep the case they were first created
// with; so do values. Subkeys enumerate in the order of their folded names, values in the
// order they were first set (setting an existing value keeps its place). Volatile keys live
// for one boot: opening the store (a boot) removes them with everything under them, and a
// key under a volatile key must itself be volatile. "\Registry\Machine\HARDWARE" is a
// volatile hive: every key made under it is volatile, whatever its creator asked for.
//
// Paths are relative to a key and use '\' between names; the root key is "\Registry", so
// openPath("\Registry\Machine\Software") and openKey(RootKey, "Machine\Software") name the
// same key. Every name reaches SQLite as a bound parameter, never as SQL text.
//
// A KeyId stays valid until its key is deleted; after that every call with it answers
// RegStatus::KeyDeleted. Ids are never reused. All calls are thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace koru::store {

using KeyId = std::int64_t;

// Registry value types, with the values Windows gives them.
enum RegType : std::uint32_t {
    RegNone = 0,
    RegSz = 1,
    RegExpandSz = 2,
    RegBinary = 3,
    RegDword = 4,
    RegDwordBigEndian = 5,
    RegLink = 6,
    RegMultiSz = 7,
    RegQword = 11,
};

enum class RegStatus {
    Ok,
    NotFound,            // no such key or value
    KeyDeleted,          // the key was deleted
    InvalidName,         // empty component, name too long
    HasSubkeys,          // a key with subkeys cannot be deleted (deleteTree can)
    ChildMustBeVolatile, // a stable key under a volatile one
    NoMoreEntries,       // enumeration index past the end
    AccessDenied,        // the root key cannot be deleted
};

template <typename T>
struct RegResult {
    RegStatus status = RegStatus::Ok;
    T value{};

    bool ok() const { return status == RegStatus::Ok; }
};

struct RegValue {
    std::string name;
    std::uint32_t type = RegNone;
    std::vector<std::uint8_t> data;
};

struct KeyInfo {
    std::string name; // the key's own name as first created ("" for the root)
    bool isVolatile = false;
    std::uint32_t subkeys = 0;
    std::uint32_t values = 0;
    std::uint32_t maxSubkeyNameLength = 0; // UTF-16 code units
    std::uint32_t maxValueNameLength = 0;  // UTF-16 code units
    std::uint32_t maxValueDataLength = 0;  // bytes
};

struct CreatedKey {
    KeyId key = 0;
    bool created = false; // false when the key already existed
};

class RegistryStore
{
public:
    static constexpr KeyId RootKey = 1;
    static constexpr std::size_t MaxKeyNameLength = 255;     // UTF-16 code units
    static constexpr std::size_t MaxValueNameLength = 16383; // UTF-16 code units

    // Opens (creating if needed) the database and boots it: volatile keys are removed and the
    // machine's base keys are made (see docs/machine-store.md). Throws StoreError.
    explicit RegistryStore(const std::filesystem::path &databaseFile);
    ~RegistryStore();
    RegistryStore(const RegistryStore &) = delete;
    RegistryStore &operator=(const RegistryStore &) = delete;

    RegResult<KeyId> openKey(KeyId base, std::string_view path) const;
    RegResult<KeyId> openPath(std::string_view absolutePath) const;

    // Creates the last name of `path`; every key before it must exist (NotFound otherwise).
    // An existing key is opened (created = false) whatever `isVolatile` says.
    RegResult<CreatedKey> createKey(KeyId base, std::string_view path, bool isVolatile = false);
    // Creates every missing key along `path`.
    RegResult<CreatedKey> createKeyPath(KeyId base, std::string_view path, bool isVolatile = false);
    RegResult<CreatedKey> createPath(std::string_view absolutePath, bool isVolatile = false);

    // Deletes a key without subkeys, with its values.
    RegStatus deleteKey(KeyId key);
    // Deletes a key with everything under it.
    RegStatus deleteTree(KeyId key);

    RegResult<KeyInfo> queryKey(KeyId key) const;
    // The name of the index-th subkey (NoMoreEntries past the last).
    RegResult<std::string> enumerateKey(KeyId key, std::uint32_t index) const;
    // "\Registry\Machine\..." with the stored case.
    RegResult<std::string> keyPath(KeyId key) const;

    RegStatus setValue(KeyId key, std::string_view name, std::uint32_t type,
                       const std::vector<std::uint8_t> &data);
    RegResult<RegValue> queryValue(KeyId key, std::string_view name) const;
    RegResult<RegValue> enumerateValue(KeyId key, std::uint32_t index) const;
    RegStatus deleteValue(KeyId key, std::string_view name);

    // Convenience for hosts and tests (not used by the kernel calls).
    RegStatus setDword(KeyId key, std::string_view name, std::uint32_t value);
    RegStatus setString(KeyId key, std::string_view name, std::string_view value,
                        std::uint32_t type = RegSz);
    RegResult<std::uint32_t> dword(KeyId key, std::string_view name) const;
    RegResult<std::string> string(KeyId key, std::string_view name) const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

// REG_SZ / REG_MULTI_SZ data as Windows stores it: UTF-16LE with terminating NULs.
std::vector<std::uint8_t> encodeRegString(std::string_view text);
std::vector<std::uint8_t> encodeRegMultiString(const std::vector<std::string> &items);
// The text of REG_SZ data, up to its first NUL (or its end).
std::string decodeRegString(const std::vector<std::uint8_t> &data);
std::vector<std::string> decodeRegMultiString(const std::vector<std::uint8_t> &data);

} // namespace koru::store
