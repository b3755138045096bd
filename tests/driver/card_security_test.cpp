// Who may open the card device: a plain user is refused (and with no rights asked for, can issue
// no card request), an administrator and the system are served; the ports stay open to users.
#include "card_fixture.h"

#include <koru/card_requests.h>

namespace koru::test {
namespace {

using koru::kernel::AccessToken;
using koru::kernel::NativeFile;
using koru::kernel::NativeIo;

class CardSecurity : public CardFixture
{
protected:
    std::uint64_t configAccesses()
    {
        return card->hardware().counters().configReads + card->hardware().counters().configWrites;
    }
};

// By the card device's own name and by the card's device interface, whose link names the
// physical device below it: both carry the card's descriptor.
TEST_F(CardSecurity, APlainUserIsRefusedByTheCardDevice)
{
    const UNICODE_STRING &link = card->card()->CardInterfaceName;
    ASSERT_NE(link.Buffer, nullptr);
    const std::u16string interfaceName(link.Buffer, link.Length / sizeof(WCHAR));
    NativeIo user(AccessToken::plainUser());
    NativeIo administrator(AccessToken::administrator());
    for (const std::u16string &name : {card->cardName(), interfaceName}) {
        for (ACCESS_MASK access : {ACCESS_MASK(GENERIC_READ | GENERIC_WRITE), ACCESS_MASK(GENERIC_READ),
                                   ACCESS_MASK(FILE_WRITE_DATA), ACCESS_MASK(MAXIMUM_ALLOWED)}) {
            std::shared_ptr<NativeFile> file;
            EXPECT_EQ(user.open(name, access, 0, &file), STATUS_ACCESS_DENIED) << std::hex << access;
            EXPECT_FALSE(file);
        }
        std::shared_ptr<NativeFile> file;
        ASSERT_EQ(administrator.open(name, GENERIC_READ | GENERIC_WRITE, 0, &file), STATUS_SUCCESS);
        administrator.close(file);
    }
}

TEST_F(CardSecurity, AnOpenWithoutRightsCannotReachTheCardsRequests)
{
    NativeIo user(AccessToken::plainUser());
    std::shared_ptr<NativeFile> file;
    ASSERT_EQ(user.open(card->cardName(), 0, 0, &file), STATUS_SUCCESS);
    const auto before = configAccesses();
    ULONG words[2] = {0xB4, 0xFFFFFFFF};
    for (ULONG code : {koru::IoctlCardWriteConfig, koru::IoctlCardReadConfig, koru::IoctlCardSetPortMode,
                       koru::IoctlCardGetPortMode, koru::IoctlCardGetLocation}) {
        auto result = user.deviceControl(file, code, words, sizeof words, words, sizeof words);
        EXPECT_EQ(result.status, STATUS_ACCESS_DENIED) << std::hex << code;
        EXPECT_EQ(result.information, 0u);
    }
    EXPECT_EQ(configAccesses(), before);
    EXPECT_EQ(card->hardware().portModeRegister(), 0x11111111u);
    user.close(file);
}

TEST_F(CardSecurity, AdministratorsAndTheSystemAreServed)
{
    for (const AccessToken &token : {AccessToken::administrator(), AccessToken::system()}) {
        NativeIo caller(token);
        std::shared_ptr<NativeFile> file;
        ASSERT_EQ(caller.open(card->cardName(), GENERIC_READ | GENERIC_WRITE, 0, &file), STATUS_SUCCESS)
            << token.name();
        ULONG words[2] = {0, 0};
        auto result = caller.deviceControl(file, koru::IoctlCardGetLocation, nullptr, 0, words, sizeof words);
        EXPECT_EQ(result.status, STATUS_SUCCESS) << token.name();
        EXPECT_EQ(words[0], CardLocation.bus << 16 | CardLocation.device << 4 | CardLocation.function);
        caller.close(file);
    }
}

TEST_F(CardSecurity, PortsStayOpenToUsers)
{
    NativeIo user(AccessToken::plainUser());
    std::shared_ptr<NativeFile> file;
    ASSERT_EQ(user.open(card->portName(0), GENERIC_READ | GENERIC_WRITE, 0, &file), STATUS_SUCCESS);
    EXPECT_EQ(port(0)->IsOpen, 1);
    user.close(file);
}

} // namespace
} // namespace koru::test
