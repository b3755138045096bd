// Debugger output of kernel code: to the host's sink when it set one, else to stderr.
#include "kernel_state.h"

#include <cstdarg>
#include <cstdio>

extern "C" ULONG DbgPrint(PCSTR Format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, Format);
    std::vsnprintf(text, sizeof text, Format, args);
    va_end(args);
    koru::kernel::Kernel *kernel = koru::kernel::Kernel::current();
    if (kernel != nullptr && kernel->state().debugOutput)
        kernel->state().debugOutput(text);
    else
        std::fputs(text, stderr);
    return STATUS_SUCCESS;
}

extern "C" SIZE_T RtlCompareMemory(const VOID *Source1, const VOID *Source2, SIZE_T Length)
{
    const UCHAR *a = static_cast<const UCHAR *>(Source1);
    const UCHAR *b = static_cast<const UCHAR *>(Source2);
    SIZE_T i = 0;
    while (i < Length && a[i] == b[i])
        ++i;
    return i;
}
