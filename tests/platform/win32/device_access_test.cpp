// Who may open what through CreateFileW: each process's opens carry its own token, which the I/O
// manager checks against the device's security descriptor. The card device (by its own name
// through the namespace's root link, and by its device interface) opens only to administrators
// and the system; its ports open to every user. A refused open never reaches the driver.
#include "card_fixture.h"

#include <koru/card_requests.h>
#include <koru_win32/process.h>

#include <windows.h>

#include <string>

using namespace koru::test;
using koru::win32::Caller;

namespace {

enum class Target { Port, CardByName, CardByInterface };

const char *nameOf(Caller caller)
{
    switch (caller) {
    case Caller::User: return "a plain user";
    case Caller::Administrator: return "an administrator";
    case Caller::System: return "the system";
    }
    return "?";
}

const char *nameOf(Target target)
{
    switch (target) {
    case Target::Port: return "the port";
    case Target::CardByName: return "the card device by its name";
    case Target::CardByInterface: return "the card device by its interface";
    }
    return "?";
}

class DeviceAccess : public CardFixture
{
protected:
    // The Win32 name a program gives for the target.
    std::u16string win32Name(Target target)
    {
        switch (target) {
        case Target::Port: return u"\\\\.\\COM3";
        case Target::CardByName: {
            // "\Device\VEXENUM_n" through the root link: "\\?\GLOBALROOT\Device\VEXENUM_n".
            return u"\\\\?\\GLOBALROOT" + card->cardName();
        }
        case Target::CardByInterface: {
            // The interface's link is "\??\<instance>#{guid}"; a program opens it as "\\?\...".
            const UNICODE_STRING &link = card->card()->CardInterfaceName;
            const std::u16string text(link.Buffer, link.Length / sizeof(WCHAR));
            EXPECT_EQ(text.rfind(u"\\??\\", 0), 0u);
            return u"\\\\?\\" + text.substr(4);
        }
        }
        return {};
    }

    std::uint64_t configAccesses()
    {
        return card->hardware().counters().configReads + card->hardware().counters().configWrites;
    }
};

TEST_F(DeviceAccess, EachCallerGetsWhatTheDevicesSecurityAllows)
{
    struct Case {
        Caller caller;
        Target target;
        DWORD error; // what CreateFileW reports (ERROR_SUCCESS: a handle)
    };
    const Case cases[] = {
        {Caller::User, Target::Port, ERROR_SUCCESS},
        {Caller::Administrator, Target::Port, ERROR_SUCCESS},
        {Caller::System, Target::Port, ERROR_SUCCESS},
        {Caller::User, Target::CardByName, ERROR_ACCESS_DENIED},
        {Caller::Administrator, Target::CardByName, ERROR_SUCCESS},
        {Caller::System, Target::CardByName, ERROR_SUCCESS},
        {Caller::User, Target::CardByInterface, ERROR_ACCESS_DENIED},
        {Caller::Administrator, Target::CardByInterface, ERROR_SUCCESS},
        {Caller::System, Target::CardByInterface, ERROR_SUCCESS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(nameOf(c.caller)) + " opening " + nameOf(c.target));
        koru::win32::Process process("program.exe", c.caller);
        koru::win32::ThreadBinding binding(process);
        const std::u16string name = win32Name(c.target);
        const auto before = configAccesses();
        SetLastError(0xDEAD);
        HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_EQ(GetLastError(), c.error);
        if (c.error != ERROR_SUCCESS) {
            EXPECT_EQ(h, INVALID_HANDLE_VALUE);
            EXPECT_EQ(configAccesses(), before);
            EXPECT_EQ(port(0)->IsOpen, 0);
            continue;
        }
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        if (c.target == Target::Port) {
            EXPECT_EQ(port(0)->IsOpen, 1);
            DWORD modem = 0xFFFFFFFF;
            EXPECT_TRUE(GetCommModemStatus(h, &modem)) << GetLastError();
        } else {
            // The handle reaches the card's requests.
            ULONG words[2] = {0, 0};
            DWORD returned = 0;
            ASSERT_TRUE(DeviceIoControl(h, koru::IoctlCardGetLocation, nullptr, 0, words, sizeof words, &returned,
                                        nullptr))
                << GetLastError();
            EXPECT_EQ(returned, sizeof words);
            EXPECT_EQ(words[0], CardLocation.bus << 16 | CardLocation.device << 4 | CardLocation.function);
        }
        EXPECT_TRUE(CloseHandle(h));
        EXPECT_EQ(port(0)->IsOpen, 0);
    }
}

// CreateFileW asking for no right still asks for SYNCHRONIZE and FILE_READ_ATTRIBUTES, which the
// card's descriptor gives a plain user no more than any other right. An administrator's such
// handle opens but reaches no card request: they need read and write access, and the rights come
// from the handle, not from who holds it.
TEST_F(DeviceAccess, AHandleWithoutRightsReachesNoCardRequest)
{
    {
        koru::win32::Process process("program.exe", Caller::User);
        koru::win32::ThreadBinding binding(process);
        EXPECT_EQ(CreateFileW(win32Name(Target::CardByName).c_str(), 0, 0, nullptr, OPEN_EXISTING, 0, nullptr),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }
    for (Caller caller : {Caller::Administrator, Caller::System}) {
        SCOPED_TRACE(nameOf(caller));
        koru::win32::Process process("program.exe", caller);
        koru::win32::ThreadBinding binding(process);
        HANDLE h = CreateFileW(win32Name(Target::CardByName).c_str(), 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
        const auto before = configAccesses();
        const std::uint32_t modes = card->hardware().portModeRegister();
        for (ULONG code : {koru::IoctlCardWriteConfig, koru::IoctlCardReadConfig, koru::IoctlCardSetPortMode,
                           koru::IoctlCardGetPortMode, koru::IoctlCardGetLocation}) {
            ULONG words[2] = {0xB4, 0xFFFFFFFF};
            DWORD returned = 0xDEAD;
            EXPECT_FALSE(DeviceIoControl(h, code, words, sizeof words, words, sizeof words, &returned, nullptr))
                << std::hex << code;
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << std::hex << code;
            EXPECT_EQ(returned, 0u);
        }
        EXPECT_EQ(configAccesses(), before);
        EXPECT_EQ(card->hardware().portModeRegister(), modes);
        EXPECT_TRUE(CloseHandle(h));
    }
}

// The threads a host starts itself run in its default process and open as that process's caller.
TEST_F(DeviceAccess, TheDefaultProcessOpensAsItsOwnCaller)
{
    for (Caller caller : {Caller::User, Caller::System}) {
        SCOPED_TRACE(nameOf(caller));
        koru::win32::Process host("host.exe", caller);
        koru::win32::Process::setDefault(&host);
        HANDLE h = CreateFileW(win32Name(Target::CardByName).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        if (caller == Caller::User) {
            EXPECT_EQ(h, INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        } else {
            EXPECT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
            EXPECT_TRUE(CloseHandle(h));
        }
        koru::win32::Process::setDefault(nullptr);
    }
}

} // namespace
