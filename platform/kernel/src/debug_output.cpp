// Debugger output and assertion failures of kernel code.
#include <koru_wdm.h>

#include <cstdarg>
#include <cstdio>

extern "C" ULONG DbgPrint(PCSTR Format, ...)
{
    va_list args;
    va_start(args, Format);
    int written = std::vfprintf(stderr, Format, args);
    va_end(args);
    return written < 0 ? 0 : STATUS_SUCCESS;
}

extern "C" VOID KoruAssertFailed(PCSTR Expression, PCSTR File, ULONG Line)
{
    std::fprintf(stderr, "assertion failed: %s (%s:%u)\n", Expression, File, Line);
    KeBugCheckEx(0x0000002C /* not yet: replaced by the bug check of the machine */, 0, 0, 0, 0);
}

extern "C" VOID KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR P1, ULONG_PTR P2, ULONG_PTR P3, ULONG_PTR P4)
{
    std::fprintf(stderr, "*** STOP 0x%08X (0x%zx, 0x%zx, 0x%zx, 0x%zx)\n", BugCheckCode, (size_t)P1,
                 (size_t)P2, (size_t)P3, (size_t)P4);
    std::fflush(stderr);
    __builtin_trap();
}

extern "C" VOID KeBugCheck(ULONG BugCheckCode)
{
    KeBugCheckEx(BugCheckCode, 0, 0, 0, 0);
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
