// Under ThreadSanitizer: Qt, GLib and libdbus are built without instrumentation and
// synchronise their threads (QtDBus's own thread, events posted to the main thread
// from another one) with futexes and atomics TSan cannot see, so TSan reports
// races and lock orders through them that are not there. Reports whose stacks
// pass through these libraries are suppressed. Linked as an object library
// (sotto_tsan_qt) into the tests that use Qt from more than one thread.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libQt6Core.so.6\n"
           "race:libQt6Gui.so.6\n"
           "race:libQt6XcbQpa.so.6\n"
           "race:libxcb.so.1\n"
           "race:libglib-2.0.so.0\n"
           "race:libQt6DBus.so.6\n"
           "race:libdbus-1.so.3\n"
           "deadlock:libdbus-1.so.3\n"
           "deadlock:libQt6DBus.so.6\n";
}
