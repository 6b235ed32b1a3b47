// Under the sanitizers: Qt runs its own threads (the X event reader, QtDBus), and
// Qt, libxcb and libdbus, built without instrumentation, synchronise them in ways
// ThreadSanitizer cannot see; libdbus keeps one buffer for the life of the process
// that LeakSanitizer reports. Reports whose stacks pass through these libraries are
// suppressed.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libQt6Core.so.6\n"
           "race:libQt6Gui.so.6\n"
           "race:libQt6Widgets.so.6\n"
           "race:libQt6XcbQpa.so.6\n"
           "race:libQt6DBus.so.6\n"
           "race:libxcb.so.1\n"
           "race:libdbus-1.so.3\n"
           "deadlock:libdbus-1.so.3\n"
           "deadlock:libQt6DBus.so.6\n";
}

extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so.3\n"; }
