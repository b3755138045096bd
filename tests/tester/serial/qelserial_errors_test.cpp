// The error text table, the mapping of error numbers to port error codes, and the types
// registered for queued connections.
#include "qelserial.h"

#include <QMetaType>

#include <gtest/gtest.h>

#include <string>

#include <cerrno>

namespace {
struct TextCase {
    qint32 code;
    const char *text;
};
class QelSerialErrorText : public ::testing::TestWithParam<TextCase>
{
};
} // namespace

TEST_P(QelSerialErrorText, LooksUpTheCode)
{
    QelSerial port;
    port.setLastError(GetParam().code);
    EXPECT_EQ(port.lastError(), GetParam().code);
    EXPECT_EQ(port.errorString(), QString::fromLatin1(GetParam().text));
}

INSTANTIATE_TEST_SUITE_P(
    Table, QelSerialErrorText,
    ::testing::Values(TextCase{0, "No error"}, TextCase{1, "Device not found"},
                      TextCase{2, "Permission denied"}, TextCase{3, "Open fail"},
                      TextCase{4, "Parity error"}, TextCase{5, "Write fail"}, TextCase{6, "Read fail"},
                      TextCase{7, "Device or resource busy"}, TextCase{8, "Unsupported operation"},
                      TextCase{9, "Unknown error"}, TextCase{10, "Timed out"},
                      TextCase{11, "Device not opened"}, TextCase{12, "Data validation failure"},
                      // Codes outside the table, the end marker among them.
                      TextCase{13, "Unknown Error code"}, TextCase{-1, "Unknown Error code"},
                      TextCase{0xFFFF, "Unknown Error code"}, TextCase{0x10000, "Unknown Error code"}),
    [](const auto &info) {
        const qint32 c = info.param.code;
        return c < 0 ? "minus" + std::to_string(-c) : "code" + std::to_string(c);
    });

TEST(QelSerialErrors, NewObjectHasNoError)
{
    QelSerial port;
    EXPECT_EQ(port.lastError(), 0);
    EXPECT_EQ(port.errorString(), QStringLiteral("No error"));
}

TEST(QelSerialErrors, ErrorStringFollowsTheCurrentCode)
{
    QelSerial port;
    port.setLastError(5);
    EXPECT_EQ(port.errorString(), QStringLiteral("Write fail"));
    port.setLastError(40);
    EXPECT_EQ(port.errorString(), QStringLiteral("Unknown Error code"));
    port.setLastError(6);
    EXPECT_EQ(port.errorString(), QStringLiteral("Read fail"));
}

namespace {
struct MapCase {
    int error;
    qint32 code;
};
class QelSerialMapError : public ::testing::TestWithParam<MapCase>
{
};
} // namespace

TEST_P(QelSerialMapError, MapsTheErrorNumber)
{
    EXPECT_EQ(QelSerial::mapSystemError(GetParam().error), GetParam().code) << GetParam().error;
}

INSTANTIATE_TEST_SUITE_P(
    Table, QelSerialMapError,
    ::testing::Values(MapCase{1, 2}, MapCase{13, 2}, MapCase{16, 2}, MapCase{2, 1}, MapCase{19, 1},
                      MapCase{5, 7}, MapCase{9, 7}, MapCase{11, 7}, MapCase{22, 8}, MapCase{25, 8},
                      // Everything else is unknown.
                      MapCase{0, 9}, MapCase{3, 9}, MapCase{4, 9}, MapCase{12, 9}, MapCase{110, 9},
                      MapCase{-1, 9}, MapCase{EPROTO, 9}),
    [](const auto &info) {
        const int e = info.param.error;
        return e < 0 ? "errno_minus" + std::to_string(-e) : "errno" + std::to_string(e);
    });

TEST(QelSerialTypes, SettingsCanTravelThroughQueuedConnections)
{
    QelSerial port; // registers the types
    EXPECT_TRUE(QMetaType::type("QelSerial::Settings") != QMetaType::UnknownType);
    EXPECT_TRUE(QMetaType::type("QelSerial::Settings*") != QMetaType::UnknownType);
}
