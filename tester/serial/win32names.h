// Port names for the Windows communications API: "COM12" becomes "\\.\COM12" (the device
// namespace prefix makes every COM number reachable).
#pragma once

#include <string>

namespace koru::serial {

// The UTF-16 device path for a UTF-8 port name, or an empty string when the name is empty,
// is not valid UTF-8 or holds a path separator, a drive colon or a NUL (such a name would
// reach a file or a volume, not a port).
std::u16string win32DevicePath(const std::string &name);

} // namespace koru::serial
