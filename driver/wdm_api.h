// The one place that picks the WDM API the driver is written against: the toolchain's kernel
// headers in the Windows build, the project's kernel layer everywhere else.
#pragma once

#if defined(_WIN32)
#include <ntddk.h>
#include <wdm.h>
#else
#include <koru_wdm.h>
#endif
