// How received bytes are written into the terminal's receive views: the text form (up to the
// first zero byte, Latin-1), the hex form (two lowercase digits per byte, two blanks after
// every 8 bytes) and its companion dot form (printable ASCII as itself, "." otherwise, one
// blank after every 8 bytes), and the trimming that keeps the views small on a fast line.
#pragma once

#include <QString>

namespace receiveview {

constexpr int GroupBytes = 8;
// While a port is open the text form keeps about this many characters, the hex form twice
// this many bytes' worth (two digits a byte) and the dot form one character a byte.
constexpr int TextCap = 30000;
constexpr int HexCapBytes = 15000;

// The bytes up to the first zero byte (at most len) as Latin-1 text.
QString textUpToZero(const char *data, int len);

// The hex and dot forms of len bytes; `startInGroup` bytes of the current group of 8 are
// already shown (0 starts a fresh group).
QString hexForm(const char *data, int len, int startInGroup);
QString dotForm(const char *data, int len, int startInGroup);

// How many bytes of the last, unfinished group a view's text already shows.
int hexGroupPosition(const QString &hexText);
int dotGroupPosition(const QString &dotText);

// The part of `old` that stays in front of `incoming` new characters: all of it while old is
// not longer than `cap`, else its last (cap - incoming) characters, or none when the new part
// alone fills the cap.
QString keptTail(const QString &old, int cap, int incoming);

} // namespace receiveview
