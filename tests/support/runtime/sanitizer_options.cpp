// Sanitizer defaults of every test program, built in so that a test run by hand behaves as
// under ctest. Leaks of system libraries that Qt loads are suppressed; the package's are not.
extern "C" {

const char *__asan_default_options()
{
    return "detect_leaks=1:strict_string_checks=1:check_initialization_order=1";
}

const char *__lsan_default_options()
{
    return "print_suppressions=0";
}

const char *__lsan_default_suppressions()
{
    return "leak:libfontconfig\n"
           "leak:libdbus\n"
           "leak:libglib\n"
           "leak:libX11\n"
           "leak:libqoffscreen\n";
}

// A data race or a lock-order inversion fails the test that shows it.
const char *__tsan_default_options()
{
    return "halt_on_error=1:second_deadlock_stack=1:report_signal_unsafe=0";
}

// The distribution's Qt and GLib are not built with the thread sanitizer, and Qt's mutexes and
// wait conditions wait on futexes it cannot see: what a queued signal hands to a worker's slot
// (every start of a tester worker) looks unsynchronised to it, as do Qt's and GLib's own
// internals (the Qt Test library's watchdog thread among them) and glibc's time-zone setup.
// Those reports are not the package's; everything else
// (the machine's processor lock and pacer, the native I/O entry, the callers' threads) is
// checked.
const char *__tsan_default_suppressions()
{
    return "race:libQt5Core.so\n"
           "race:libQt5Test.so\n"
           "race:libglib-2.0.so\n"
           "race:QtPrivate::FunctorCall\n"
           "race:tzset_internal\n";
}

const char *__ubsan_default_options()
{
    return "print_stacktrace=1:halt_on_error=1";
}

} // extern "C"
