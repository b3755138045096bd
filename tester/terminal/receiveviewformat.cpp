#include "receiveviewformat.h"

#include <cstring>

namespace receiveview {

namespace {
constexpr char HexDigits[] = "0123456789abcdef";

int positionAfterLastSeparator(const QString &text, const QString &separator, int charsPerByte)
{
    const int sep = text.lastIndexOf(separator);
    const int tail = sep < 0 ? text.size() : text.size() - sep - separator.size();
    return (tail / charsPerByte) % GroupBytes;
}
} // namespace

QString textUpToZero(const char *data, int len)
{
    if (len <= 0)
        return QString();
    const void *zero = std::memchr(data, 0, static_cast<size_t>(len));
    const int n = zero ? static_cast<int>(static_cast<const char *>(zero) - data) : len;
    return QString::fromLatin1(data, n);
}

QString hexForm(const char *data, int len, int startInGroup)
{
    QString out;
    out.reserve(len * 2 + (len / GroupBytes + 1) * 2);
    int inGroup = startInGroup;
    for (int i = 0; i < len; ++i) {
        const auto byte = static_cast<unsigned char>(data[i]);
        out += QLatin1Char(HexDigits[byte >> 4]);
        out += QLatin1Char(HexDigits[byte & 0x0F]);
        if (++inGroup == GroupBytes) {
            out += QLatin1String("  ");
            inGroup = 0;
        }
    }
    return out;
}

QString dotForm(const char *data, int len, int startInGroup)
{
    QString out;
    out.reserve(len + len / GroupBytes + 1);
    int inGroup = startInGroup;
    for (int i = 0; i < len; ++i) {
        const auto byte = static_cast<unsigned char>(data[i]);
        out += (byte >= 0x21 && byte <= 0x7E) ? QLatin1Char(static_cast<char>(byte)) : QLatin1Char('.');
        if (++inGroup == GroupBytes) {
            out += QLatin1Char(' ');
            inGroup = 0;
        }
    }
    return out;
}

// The digits and dots never contain blanks, so the last separator ends the last full group.
int hexGroupPosition(const QString &hexText)
{
    return positionAfterLastSeparator(hexText, QStringLiteral("  "), 2);
}

int dotGroupPosition(const QString &dotText)
{
    return positionAfterLastSeparator(dotText, QStringLiteral(" "), 1);
}

QString keptTail(const QString &old, int cap, int incoming)
{
    if (old.size() <= cap)
        return old;
    const int keep = cap - incoming;
    return keep > 0 ? old.right(keep) : QString();
}

} // namespace receiveview
