// A booted machine with its stores and kernel, for the tests of the registry, file, name and
// WMI calls: boot, shut down and boot the same folder again.
#pragma once

#include <koru_kernel/kernel.h>
#include <koru_machine/machine.h>
#include <koru_store/machine_stores.h>
#include <koru_wdm.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

// A counted string that owns its text.
class Name
{
public:
    Name(const char16_t *text) : text_(text) { refresh(); }
    Name(std::u16string text) : text_(std::move(text)) { refresh(); }
    Name(const Name &other) : text_(other.text_) { refresh(); }
    PUNICODE_STRING get() { return &string_; }
    operator PUNICODE_STRING() { return &string_; }

private:
    void refresh()
    {
        string_.Buffer = text_.data();
        string_.Length = static_cast<USHORT>(text_.size() * sizeof(char16_t));
        string_.MaximumLength = string_.Length;
    }
    std::u16string text_;
    UNICODE_STRING string_{};
};

inline std::u16string textOf(const UNICODE_STRING &string)
{
    return std::u16string(string.Buffer, string.Length / sizeof(WCHAR));
}

class KernelStoresTest : public ::testing::Test
{
protected:
    KernelStoresTest()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "koru-kstores-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            std::abort();
        folder_ = pattern;
        boot();
    }
    ~KernelStoresTest() override
    {
        shutDown();
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }

    void boot()
    {
        stores = std::make_unique<koru::store::MachineStores>(folder_);
        machine = std::make_unique<koru::machine::Machine>();
        kernel = std::make_unique<koru::kernel::Kernel>(*machine, stores.get());
    }
    void shutDown()
    {
        kernel.reset();
        machine.reset();
        stores.reset();
    }
    void reboot()
    {
        shutDown();
        boot();
    }

    const std::filesystem::path &folder() const { return folder_; }

    // Object attributes naming `name` (kept alive by the caller's Name).
    static OBJECT_ATTRIBUTES attributesOf(Name &name, HANDLE root = nullptr)
    {
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, name.get(), OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
        return attributes;
    }

    std::filesystem::path folder_;
    std::unique_ptr<koru::store::MachineStores> stores;
    std::unique_ptr<koru::machine::Machine> machine;
    std::unique_ptr<koru::kernel::Kernel> kernel;
};
