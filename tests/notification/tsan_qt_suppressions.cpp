// Under ThreadSanitizer: QtDBus runs its own thread, and Qt and libdbus, built
// without instrumentation, synchronise it with futexes and atomics TSan cannot
// see, so TSan reports races and lock orders inside them that are not there.
// Reports whose stacks pass through these libraries are suppressed.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libQt6Core.so.6\n"
           "race:libQt6DBus.so.6\n"
           "race:libdbus-1.so.3\n"
           "deadlock:libdbus-1.so.3\n"
           "deadlock:libQt6DBus.so.6\n";
}
