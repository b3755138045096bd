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

const char *__ubsan_default_options()
{
    return "print_stacktrace=1:halt_on_error=1";
}

} // extern "C"
