// Translation of Windows last-error values (GetLastError) into the POSIX error numbers the
// serial backends report. Plain C++ with the documented numeric values, so it is the same
// in both builds.
#pragma once

#include <cstdint>

namespace koru::serial {

// 0 for ERROR_SUCCESS; EPROTO for a value without a POSIX counterpart.
int errnoFromWin32Error(std::uint32_t win32Error);

} // namespace koru::serial
