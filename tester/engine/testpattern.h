// The test pattern and the pattern stream: what a worker sends or expects at every position
// of a run. Sender and receiver build it from the same parameters, so both agree byte for
// byte, including the XON/XOFF substitution of software flow control.
#pragma once

#include "testparameters.h"

#include <QByteArray>
#include <QString>

class TestPattern
{
public:
    static constexpr qint64 BufferSize = 4096;    // increment and specific patterns
    static constexpr qint64 SpecDefaultLength = 512;
    static constexpr qint32 SoftwareFlowControl = 2;

    // Which worker builds the pattern: the half-duplex worker always uses 512 specific bytes.
    enum class User { SendOrReceive, HalfDuplex };

    enum class Result {
        Ready,      // pattern built
        Refused,    // increment count below 1, above 4096 or not a number
        NoFile,     // the file cannot be opened
    };

    // Builds the increment or specific pattern. flowControl is the port's setting: 2 turns
    // on the XON/XOFF substitution.
    Result build(const TestParameters &params, qint32 flowControl, User user);
    // Reads the file pattern: the text in the local 8-bit encoding, as Latin-1 bytes.
    Result loadFile(const QString &path);

    qint64 length() const { return len; }
    const char *data() const { return bytes.constData(); }
    // Pattern byte at stream position p (p counts over the whole run).
    char at(qint64 p) const { return bytes.at(static_cast<int>(p % len)); }
    // Offset of stream position p within the pattern.
    qint64 offsetOf(qint64 p) const { return p % len; }

private:
    void substituteFlowControlBytes();

    QByteArray bytes;
    qint64 len = 0;
};
