// Sanitizer builds of the program: Qt, libxcb, GLib and libdbus are built without
// instrumentation. Their own threads synchronise in ways ThreadSanitizer cannot
// see; libdbus keeps one buffer for the life of the process (allocated when a
// dialog is first shown), and Qt leaves its X connection open when the X server is
// gone: LeakSanitizer reports both. Qt's Wayland platform plugin leaves some of its
// Wayland objects at exit; Qt unloads its plugins before LeakSanitizer looks, which
// leaves their stacks without a module to name, so plugins are never unloaded in
// these builds. (The modules' own X and Wayland connections are checked by their
// tests, which do not carry these suppressions.) Linked into the program
// only; the tests carry their own.
//
// libX11 1.8: when the X server is gone, the first Xlib call on a connection to
// notice (XCloseDisplay's XSync at exit, XPending in the loop) enters _XIOError
// holding the display lock. _XIOError releases that lock before it calls the
// connection's exit handler; ours only notes the loss and returns, as
// XSetIOErrorExitHandler allows, and the calling Xlib function then releases the
// lock a second time: "unlock of an unlocked mutex" inside libX11. Qt's Wayland
// plugin, as it closes, destroys its event queues after the display they belong
// to ("use of an invalid mutex" in wl_event_queue_destroy).
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
    return "race:libQt6Core.so.6\n"
           "race:libQt6Gui.so.6\n"
           "race:libQt6Widgets.so.6\n"
           "race:libQt6XcbQpa.so.6\n"
           "race:libQt6DBus.so.6\n"
           "race:libQt6WaylandClient.so.6\n"
           "race:libxcb.so.1\n"
           "race:libglib-2.0.so.0\n"
           "race:libdbus-1.so.3\n"
           "deadlock:libdbus-1.so.3\n"
           "deadlock:libQt6DBus.so.6\n"
           "mutex:libX11.so.6\n"
           "mutex:libwayland-client.so.0\n"
           "mutex:libQt6WaylandClient.so.6\n";
}
#endif
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libdbus-1.so.3\n"
           "leak:libX11.so.6\n"
           "leak:libxcb.so.1\n"
           "leak:libwayland-client.so.0\n"
           "leak:libQt6WaylandClient.so.6\n"
           "leak:libqwayland\n";
}

// Every library stays loaded until the end, so that a leak's stack still names it.
extern "C" int dlclose(void*) { return 0; }
#endif
