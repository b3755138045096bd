// Text helpers shared by the machine's stores: UTF-8 <-> UTF-16 conversion and the case
// folding that makes registry, object and file names compare the way Windows compares them.
//
// Names are kept as UTF-8 inside the stores. Conversions are lossless for any UTF-16 input:
// an unpaired surrogate is carried as its three-byte form (as WTF-8 does), so a name the
// kernel hands in always comes back out unchanged.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace koru::store {

std::string utf16ToUtf8(std::u16string_view text);
// `count` units from `text` (none when `text` is null).
std::string utf16ToUtf8(const char16_t *text, std::size_t count);
// A NUL-terminated text (empty when `text` is null).
std::string utf16zToUtf8(const char16_t *text);
std::u16string utf8ToUtf16(std::string_view text);

// Number of UTF-16 code units `text` takes (the unit Windows measures name lengths in).
std::size_t utf16Length(std::string_view text);

// The key two names are compared by: each character upper-cased by the simple mappings of
// Basic Latin, Latin-1, Latin Extended-A, Greek and Cyrillic; other characters stay as they
// are. Two names are equal ignoring case when their folded forms are equal.
std::string foldCase(std::string_view text);
bool equalIgnoringCase(std::string_view a, std::string_view b);

} // namespace koru::store
