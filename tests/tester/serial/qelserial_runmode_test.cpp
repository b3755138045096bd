// The electrical-mode query: no port, and a port whose driver does not answer it.
#include "qelserial.h"
#include "pty_pair.h"

#include <gtest/gtest.h>

using koru::test::PtyPair;

TEST(QelSerialRunMode, MissingPortGivesMinusOneAndLeavesTheText)
{
    QelSerial port;
    port.setLastError(QelSerial::ParityError);
    QString text = QStringLiteral("before");
    EXPECT_EQ(port.queryRunMode(QStringLiteral("ttyKORU_no_such_port"), &text), -1);
    EXPECT_EQ(text, QStringLiteral("before"));
    EXPECT_EQ(port.lastError(), QelSerial::ParityError);
    EXPECT_FALSE(port.isOpen());
}

TEST(QelSerialRunMode, TtyWithoutTheRequestGivesZeroAndClosesAgain)
{
    PtyPair pty;
    const QString name = QString::fromStdString(pty.name());
    QelSerial probe;
    QString text;
    EXPECT_EQ(probe.queryRunMode(name, &text), 0);
    EXPECT_FALSE(probe.isOpen());
    // The query released the port.
    QelSerial user;
    EXPECT_TRUE(user.openByName(name));
    // A port held by another opener cannot be asked.
    EXPECT_EQ(probe.queryRunMode(name, &text), -1);
    user.close();
}

TEST(QelSerialRunMode, NullTextIsAllowed)
{
    PtyPair pty;
    QelSerial probe;
    EXPECT_EQ(probe.queryRunMode(QString::fromStdString(pty.name()), nullptr), 0);
}
