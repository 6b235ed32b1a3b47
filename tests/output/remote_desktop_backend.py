#!/usr/bin/python3
"""A stand-in for the desktop's RemoteDesktop backend (KWin's, mutter's), for tests.

xdg-desktop-portal forwards an application's RemoteDesktop calls to the backend
named in a *.portal file; this script is that backend. It owns the name given
with --name on the session bus of DBUS_SESSION_BUS_ADDRESS, serves
org.freedesktop.impl.portal.RemoteDesktop at /org/freedesktop/portal/desktop,
appends every call it receives to the file given with --record as one JSON line,
and prints READY once it owns the name.

Start "asks the user" (recorded as "asked": true) unless SelectDevices brought
restore data this process handed out before: then it answers as a desktop that
remembers the grant ("asked": false). With persist_mode set it hands out new
restore data on every Start; the portal keeps that and gives the application a
token for it.

The test drives it through org.sotto.test.RemoteDesktopBackend at /org/sotto/test:
CloseSessions() closes every open session from the desktop's side (Closed);
TapKey(keysym) taps a key in every started session of mutter's (--type-with-mutter).

--start decline     answers Start with 1 (the user cancelled)
--start silent      takes Start and never answers it
--start no-keyboard grants the pointer alone
--forget            takes no restore data (a desktop that lost its grants): asks anew
--fail-restore      answers Start with 2 (failed) when brought restore data
--type-with-wtype   types each finished keystroke into the Wayland session of
                    WAYLAND_DISPLAY with one wtype call, as the compositor would
--type-with-mutter ADDRESS
                    as GNOME's backend does: Start creates and starts a
                    remote-desktop session of mutter's (org.gnome.Mutter.RemoteDesktop
                    on the bus at ADDRESS), and each key event is passed on to it
--frontend          also plays the portal itself, org.freedesktop.portal.Desktop
                    with RemoteDesktop version 2 (xdg-desktop-portal 1.17 and
                    later, which Debian 12 lacks): persist_mode and restore_token
                    as that portal handles them, each token good for one start,
                    an unknown one ignored (the desktop asks anew)
"""
import argparse
import os
import subprocess
import sys
import uuid

import dbus
import dbus.bus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from stand_in import append_record  # noqa: E402

IMPL = "org.freedesktop.impl.portal.RemoteDesktop"
SESSION = "org.freedesktop.impl.portal.Session"
REQUEST = "org.freedesktop.impl.portal.Request"
PROPS = "org.freedesktop.DBus.Properties"
CONTROL = "org.sotto.test.RemoteDesktopBackend"
PATH = "/org/freedesktop/portal/desktop"
MUTTER = "org.gnome.Mutter.RemoteDesktop"
MUTTER_PATH = "/org/gnome/Mutter/RemoteDesktop"
MUTTER_SESSION = "org.gnome.Mutter.RemoteDesktop.Session"
SHIFT_L = 0xFFE1
VENDOR = "sottotest"

KEYBOARD, POINTER, TOUCHSCREEN = 1, 2, 4

# The keysyms a paste keystroke is made of, by the names wtype knows them by, and
# the wtype modifier a modifier keysym stands for (a virtual keyboard's modifier
# state is the client's to send: wtype sends it only for -M/-m).
KEYSYM_NAMES = {0xFFE3: "Control_L", 0xFFE1: "Shift_L", 0xFF63: "Insert", 0x76: "v"}
WTYPE_MODIFIERS = {"Control_L": "ctrl", "Shift_L": "shift"}


class Session(dbus.service.Object):
    def __init__(self, backend, path, app_id):
        super().__init__(backend.bus, path)
        self.backend = backend
        self.path = path
        self.app_id = app_id
        self.devices = 0
        self.persist_mode = 0
        self.restored = False
        self.started = False
        self.held = []  # keysym names pressed and not yet released, in order
        self.sequence = []  # (press?, name) since the last finished keystroke
        self.mutter = None  # mutter's session (--type-with-mutter), once started

    @dbus.service.method(SESSION, in_signature="", out_signature="")
    def Close(self):
        self.backend.note("Close", session=self.path)
        self.drop()

    @dbus.service.signal(SESSION, signature="")
    def Closed(self):
        pass

    def drop(self):
        if self.mutter is not None:
            mutter, self.mutter = self.mutter, None
            try:
                mutter.Stop()
            except dbus.exceptions.DBusException:
                pass  # mutter closed it first
        self.backend.sessions.pop(self.path, None)
        self.remove_from_connection()


class Backend(dbus.service.Object):
    def __init__(self, bus, args):
        super().__init__(bus, PATH)
        self.bus = bus
        self.args = args
        self.sessions = {}  # session path -> Session
        self.granted = set()  # restore data this desktop handed out
        self.held = []  # Start calls never answered (kept, so they stay open)
        self.mutter_bus = dbus.bus.BusConnection(args.type_with_mutter) if args.type_with_mutter else None
        self.on_closed = None  # called with a session's path when the desktop closes it

    def note(self, call, **fields):
        append_record(self.args.record, call, **fields)

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return self.GetAll(interface)[prop]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        if interface != IMPL:
            return dbus.Dictionary({}, signature="sv")
        return dbus.Dictionary({"AvailableDeviceTypes": dbus.UInt32(KEYBOARD | POINTER | TOUCHSCREEN, variant_level=1),
                                "version": dbus.UInt32(2, variant_level=1)}, signature="sv")

    @dbus.service.method(IMPL, in_signature="oosa{sv}", out_signature="ua{sv}")
    def CreateSession(self, handle, session_handle, app_id, options):
        self.note("CreateSession", session=session_handle, app_id=app_id, options=options)
        self.sessions[str(session_handle)] = Session(self, str(session_handle), str(app_id))
        return dbus.UInt32(0), dbus.Dictionary({}, signature="sv")

    @dbus.service.method(IMPL, in_signature="oosa{sv}", out_signature="ua{sv}")
    def SelectDevices(self, handle, session_handle, app_id, options):
        self.note("SelectDevices", session=session_handle, options=options)
        session = self.sessions.get(str(session_handle))
        if session is None:
            return dbus.UInt32(2), dbus.Dictionary({}, signature="sv")
        session.devices = int(options.get("types", KEYBOARD | POINTER))
        session.persist_mode = int(options.get("persist_mode", 0))
        restore = options.get("restore_data")
        if restore is not None and not self.args.forget:
            vendor, _version, data = restore
            session.restored = str(vendor) == VENDOR and str(data) in self.granted
        return dbus.UInt32(0), dbus.Dictionary({}, signature="sv")

    @dbus.service.method(IMPL, in_signature="oossa{sv}", out_signature="ua{sv}",
                         async_callbacks=("reply", "error"))
    def Start(self, handle, session_handle, app_id, parent_window, options, reply, error):
        session = self.sessions.get(str(session_handle))
        asked = session is None or not session.restored
        self.note("Start", session=session_handle, parent_window=parent_window, options=options, asked=asked)
        if session is None:
            reply(dbus.UInt32(2), dbus.Dictionary({}, signature="sv"))
            return
        if self.args.start == "silent":
            self.held.append((reply, error))
            return
        if self.args.fail_restore and not asked:
            reply(dbus.UInt32(2), dbus.Dictionary({}, signature="sv"))
            return
        if self.args.start == "decline" and asked:
            reply(dbus.UInt32(1), dbus.Dictionary({}, signature="sv"))
            return
        granted = session.devices if self.args.start != "no-keyboard" else POINTER
        if self.mutter_bus is not None and granted & KEYBOARD:
            try:
                self.start_mutter(session)
            except dbus.exceptions.DBusException as e:
                self.note("mutter-session", session=session_handle, error=str(e))
                reply(dbus.UInt32(2), dbus.Dictionary({}, signature="sv"))
                return
        session.devices = granted
        session.started = True
        results = {"devices": dbus.UInt32(granted, variant_level=1)}
        if session.persist_mode:
            data = str(uuid.uuid4())
            self.granted.add(data)
            results["persist_mode"] = dbus.UInt32(session.persist_mode, variant_level=1)
            results["restore_data"] = dbus.Struct((VENDOR, dbus.UInt32(1), dbus.String(data, variant_level=1)),
                                                  signature="suv", variant_level=1)
        reply(dbus.UInt32(0), dbus.Dictionary(results, signature="sv"))

    @dbus.service.method(IMPL, in_signature="oa{sv}iu", out_signature="")
    def NotifyKeyboardKeysym(self, session_handle, options, keysym, state):
        name = KEYSYM_NAMES.get(int(keysym), hex(int(keysym)))
        self.note("NotifyKeyboardKeysym", session=session_handle, options=options, keysym=keysym, name=name,
                  state=state)
        session = self.sessions.get(str(session_handle))
        if session is None or not session.started or not session.devices & KEYBOARD:
            raise dbus.exceptions.DBusException("No keyboard in this session",
                                                name="org.freedesktop.portal.Error.NotAllowed")
        pressed = int(state) == 1
        if session.mutter is not None:
            session.mutter.NotifyKeyboardKeysym(dbus.UInt32(int(keysym)), pressed)
            return
        session.sequence.append((pressed, name))
        if pressed:
            session.held.append(name)
        elif name in session.held:
            session.held.remove(name)
        if not session.held:
            sequence, session.sequence = session.sequence, []
            if self.args.type_with_wtype:
                self.type(sequence)

    @dbus.service.method(IMPL, in_signature="oa{sv}iu", out_signature="")
    def NotifyKeyboardKeycode(self, session_handle, options, keycode, state):
        self.note("NotifyKeyboardKeycode", session=session_handle, keycode=keycode, state=state)

    def start_mutter(self, session):
        remote = dbus.Interface(self.mutter_bus.get_object(MUTTER, MUTTER_PATH), MUTTER)
        path = remote.CreateSession()
        mutter = dbus.Interface(self.mutter_bus.get_object(MUTTER, path), MUTTER_SESSION)
        mutter.connect_to_signal("Closed", lambda: self.mutter_closed(session))
        mutter.Start()
        # A headless seat gets its keyboard with the first key typed, and that key
        # goes nowhere: one of no meaning, as the desktop's own keyboard would have
        # been there all along.
        mutter.NotifyKeyboardKeysym(dbus.UInt32(SHIFT_L), True)
        mutter.NotifyKeyboardKeysym(dbus.UInt32(SHIFT_L), False)
        session.mutter = mutter
        self.note("mutter-session", session=session.path, mutter_session=path)

    def mutter_closed(self, session):
        # mutter ended its session: the desktop's side of the portal one ends too.
        if session.mutter is None:
            return
        session.mutter = None
        self.note("mutter-closed", session=session.path)
        if session.path in self.sessions:
            session.Closed()
            session.drop()
            if self.on_closed:
                self.on_closed(session.path)

    def type(self, sequence):
        # A key of no meaning first: the seat makes a keyboard its active one (and
        # sends its keymap) on its first key, and modifiers sent before that go
        # with the previous keyboard's state.
        argv = ["wtype", "-k", "Shift_L"]
        for pressed, name in sequence:
            modifier = WTYPE_MODIFIERS.get(name)
            if modifier:
                argv += ["-M" if pressed else "-m", modifier]
            else:
                argv += ["-P" if pressed else "-p", name]
        # GTK 3 ignores the highest keycode of a virtual keyboard's keymap for its
        # shortcuts, and wtype numbers the keys in the order it meets them: a spare
        # key after the keystroke's takes that place.
        argv += ["-k", "Shift_R"]
        done = subprocess.run(argv, capture_output=True, text=True, timeout=20, check=False)
        self.note("typed", argv=argv, exit_code=done.returncode, stderr=done.stderr)


class Control(dbus.service.Object):
    """The test's handle on the backend."""

    def __init__(self, bus, backend):
        super().__init__(bus, "/org/sotto/test")
        self.backend = backend

    # The desktop ends every open session (the user revoked it, say): the number closed.
    @dbus.service.method(CONTROL, in_signature="", out_signature="u")
    def CloseSessions(self):
        sessions = list(self.backend.sessions.values())
        for session in sessions:
            session.Closed()
            session.drop()
            if self.backend.on_closed:
                self.backend.on_closed(session.path)
        self.backend.note("CloseSessions", count=len(sessions))
        return dbus.UInt32(len(sessions))

    # Presses and releases a key in every started session of mutter's (a key the
    # user types after the paste): the number of sessions.
    @dbus.service.method(CONTROL, in_signature="u", out_signature="u")
    def TapKey(self, keysym):
        sessions = [s for s in self.backend.sessions.values() if s.mutter is not None]
        for session in sessions:
            session.mutter.NotifyKeyboardKeysym(dbus.UInt32(keysym), True)
            session.mutter.NotifyKeyboardKeysym(dbus.UInt32(keysym), False)
        self.backend.note("TapKey", keysym=keysym, count=len(sessions))
        return dbus.UInt32(len(sessions))

    @dbus.service.method(CONTROL, in_signature="", out_signature="ao")
    def Sessions(self):
        return dbus.Array([dbus.ObjectPath(p) for p in self.backend.sessions], signature="o")


FRONT = "org.freedesktop.portal.RemoteDesktop"
FRONT_REQUEST = "org.freedesktop.portal.Request"
FRONT_SESSION = "org.freedesktop.portal.Session"


def sender_element(sender):
    return str(sender).lstrip(":").replace(".", "_")


class FrontRequest(dbus.service.Object):
    def __init__(self, bus, path):
        super().__init__(bus, path)

    @dbus.service.method(FRONT_REQUEST, in_signature="", out_signature="")
    def Close(self):
        self.remove_from_connection()

    @dbus.service.signal(FRONT_REQUEST, signature="ua{sv}")
    def Response(self, code, results):
        pass


class FrontSession(dbus.service.Object):
    def __init__(self, frontend, path):
        super().__init__(frontend.bus, path)
        self.frontend = frontend
        self.path = path

    @dbus.service.method(FRONT_SESSION, in_signature="", out_signature="")
    def Close(self):
        backend_session = self.frontend.backend.sessions.get(self.path)
        if backend_session is not None:
            backend_session.Close()
        self.frontend.sessions.pop(self.path, None)
        self.remove_from_connection()

    @dbus.service.signal(FRONT_SESSION, signature="a{sv}")
    def Closed(self, details):
        pass


class Frontend(dbus.service.Object):
    """The portal's side of RemoteDesktop version 2, over the backend in this process."""

    def __init__(self, bus, backend):
        super().__init__(bus, PATH)
        self.bus = bus
        self.backend = backend
        self.sessions = {}  # path -> FrontSession
        self.tokens = {}  # restore token -> restore data, each good for one start
        backend.on_closed = self.closed

    def closed(self, path):
        session = self.sessions.pop(path, None)
        if session is not None:
            session.Closed(dbus.Dictionary({}, signature="sv"))
            session.remove_from_connection()

    def request(self, sender, options):
        path = "/org/freedesktop/portal/desktop/request/%s/%s" % (sender_element(sender),
                                                                  str(options.get("handle_token", "t")))
        return FrontRequest(self.bus, path)

    def answer(self, request, code, results):
        def emit():
            request.Response(dbus.UInt32(code), dbus.Dictionary(results, signature="sv"))
            request.remove_from_connection()
            return False
        GLib.idle_add(emit)

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return self.GetAll(interface)[prop]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        if interface != FRONT:
            return dbus.Dictionary({}, signature="sv")
        return dbus.Dictionary({"AvailableDeviceTypes": dbus.UInt32(KEYBOARD | POINTER | TOUCHSCREEN, variant_level=1),
                                "version": dbus.UInt32(2, variant_level=1)}, signature="sv")

    @dbus.service.method(FRONT, in_signature="a{sv}", out_signature="o", sender_keyword="sender")
    def CreateSession(self, options, sender=None):
        request = self.request(sender, options)
        path = "/org/freedesktop/portal/desktop/session/%s/%s" % (sender_element(sender),
                                                                  str(options.get("session_handle_token", "s")))
        code, results = self.backend.CreateSession(dbus.ObjectPath(request.__dbus_object_path__),
                                                   dbus.ObjectPath(path), "", dbus.Dictionary({}, signature="sv"))
        if int(code) == 0:
            self.sessions[path] = FrontSession(self, path)
            results = {"session_handle": dbus.String(path, variant_level=1)}
        self.answer(request, code, results)
        return dbus.ObjectPath(request.__dbus_object_path__)

    @dbus.service.method(FRONT, in_signature="oa{sv}", out_signature="o", sender_keyword="sender")
    def SelectDevices(self, session_handle, options, sender=None):
        request = self.request(sender, options)
        forwarded = {}
        for key in ("types", "persist_mode"):
            if key in options:
                forwarded[key] = dbus.UInt32(options[key], variant_level=1)
        token = str(options.get("restore_token", ""))
        if token in self.tokens:
            forwarded["restore_data"] = self.tokens.pop(token)
        code, results = self.backend.SelectDevices(dbus.ObjectPath(request.__dbus_object_path__), session_handle,
                                                   "", dbus.Dictionary(forwarded, signature="sv"))
        self.answer(request, code, results)
        return dbus.ObjectPath(request.__dbus_object_path__)

    @dbus.service.method(FRONT, in_signature="osa{sv}", out_signature="o", sender_keyword="sender")
    def Start(self, session_handle, parent_window, options, sender=None):
        request = self.request(sender, options)

        def reply(code, results):
            results = dict(results)
            data = results.pop("restore_data", None)
            if data is not None:
                token = str(uuid.uuid4())
                self.tokens[token] = dbus.Struct(tuple(data), signature="suv", variant_level=1)
                results["restore_token"] = dbus.String(token, variant_level=1)
            self.answer(request, code, results)

        self.backend.Start(dbus.ObjectPath(request.__dbus_object_path__), session_handle, "", parent_window,
                           dbus.Dictionary({}, signature="sv"), reply, lambda e: None)
        return dbus.ObjectPath(request.__dbus_object_path__)

    @dbus.service.method(FRONT, in_signature="oa{sv}iu", out_signature="")
    def NotifyKeyboardKeysym(self, session_handle, options, keysym, state):
        if str(session_handle) not in self.sessions:
            raise dbus.exceptions.DBusException("Invalid session", name="org.freedesktop.DBus.Error.AccessDenied")
        self.backend.NotifyKeyboardKeysym(session_handle, options, keysym, state)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--name", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--start", choices=["grant", "decline", "silent", "no-keyboard"], default="grant")
    parser.add_argument("--forget", action="store_true")
    parser.add_argument("--fail-restore", action="store_true")
    parser.add_argument("--type-with-wtype", action="store_true")
    parser.add_argument("--type-with-mutter", metavar="ADDRESS")
    parser.add_argument("--frontend", action="store_true")
    args = parser.parse_args()

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(args.name, bus, do_not_queue=True)
    backend = Backend(bus, args)
    control = Control(bus, backend)
    if args.frontend:
        # A connection of its own: the portal's object lives at the same path.
        front_bus = dbus.bus.BusConnection(dbus.bus.BUS_SESSION)
        front_name = dbus.service.BusName("org.freedesktop.portal.Desktop", front_bus, do_not_queue=True)
        frontend = Frontend(front_bus, backend)
    print("READY", flush=True)
    GLib.MainLoop().run()
    del name, backend, control
    return 0


if __name__ == "__main__":
    sys.exit(main())
