// Under LeakSanitizer: libdbus, built without instrumentation, keeps one buffer for
// the life of the process once a dialog has been shown.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so.3\n"; }
