// Sanitizer defaults linked into every fuzz target, so that a report fails the target however it
// is run (by hand as well as from ctest); variables in the environment still override them.
// The instrumented libraries are compiled without -fno-sanitize-recover, so UBSan would otherwise
// print a report from their code and go on.

extern "C" __attribute__((visibility("default"), used)) const char *__ubsan_default_options() {
    return "halt_on_error=1:print_stacktrace=1";
}

extern "C" __attribute__((visibility("default"), used)) const char *__asan_default_options() {
    return "detect_leaks=1";
}
