// Two QelSerial ports on one cable (two pty pairs joined by a relay), both directions at once
// from four threads, as the test engine drives a full-duplex pair.
#include "qelserial.h"
#include "pty_cable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

using koru::test::PtyCable;

namespace {

std::string pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 7 + seed) & 0xFF);
    return s;
}

void sendAll(QelSerial &port, const std::string &data, qint64 &written)
{
    for (size_t at = 0; at < data.size(); at += 4096) {
        const qint64 n = port.write(data.data() + at, static_cast<qint64>(std::min<size_t>(4096, data.size() - at)));
        if (n <= 0)
            return;
        written += n;
    }
}

void receiveAll(QelSerial &port, size_t count, std::string &out)
{
    char buf[4096];
    int idle = 0;
    while (out.size() < count && idle < 250) {
        const qint64 n = port.read(buf, sizeof buf);
        if (n < 0)
            return;
        idle = n == 0 ? idle + 1 : 0;
        out.append(buf, static_cast<size_t>(n));
    }
}

} // namespace

TEST(QelSerialCable, FullDuplexBetweenTwoPorts)
{
    PtyCable cable;
    cable.line().start();
    QelSerial a, b;
    ASSERT_TRUE(a.openByName(QString::fromStdString(cable.a().name())));
    ASSERT_TRUE(b.openByName(QString::fromStdString(cable.b().name())));
    QelSerial::Settings s;
    s.baudRate = 115200;
    ASSERT_TRUE(a.setConfig(s));
    ASSERT_TRUE(b.setConfig(s));

    const std::string aToB = pattern(32 * 1024, 1);
    const std::string bToA = pattern(32 * 1024, 99);
    qint64 writtenA = 0, writtenB = 0;
    std::string atB, atA;
    std::thread sendA([&] { sendAll(a, aToB, writtenA); });
    std::thread sendB([&] { sendAll(b, bToA, writtenB); });
    std::thread recvA([&] { receiveAll(a, bToA.size(), atA); });
    std::thread recvB([&] { receiveAll(b, aToB.size(), atB); });
    sendA.join();
    sendB.join();
    recvA.join();
    recvB.join();

    EXPECT_EQ(writtenA, static_cast<qint64>(aToB.size()));
    EXPECT_EQ(writtenB, static_cast<qint64>(bToA.size()));
    EXPECT_TRUE(atB == aToB) << "b received " << atB.size() << " bytes";
    EXPECT_TRUE(atA == bToA) << "a received " << atA.size() << " bytes";
    EXPECT_EQ(a.lastError(), QelSerial::NoError);
    EXPECT_EQ(b.lastError(), QelSerial::NoError);
    a.close();
    b.close();
}
