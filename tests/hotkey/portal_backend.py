#!/usr/bin/python3
"""A stand-in for the desktop's GlobalShortcuts backend, for tests.

xdg-desktop-portal forwards an application's GlobalShortcuts calls to the
backend named in a *.portal file; this script is that backend. It owns the name
given with --name on the session bus of DBUS_SESSION_BUS_ADDRESS, serves
org.freedesktop.impl.portal.GlobalShortcuts at /org/freedesktop/portal/desktop,
appends every call it receives to the file given with --record as one JSON line,
and prints READY once it owns the name.

Bindings are kept per application id for the life of the process, as a desktop
remembers them. The test drives it through org.sotto.test.PortalBackend at
/org/sotto/test: Press(id) and Release(id) make it emit Activated and
Deactivated for every open session that has the shortcut bound.

--create-session silent   takes CreateSession and never answers it
--bind decline            answers BindShortcuts with 1 (the user cancelled)
--bind fail               answers BindShortcuts with 2 (the desktop failed)
--bind ignore             answers BindShortcuts with success, binding nothing
"""
import argparse
import os
import sys
import time

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from stand_in import append_record  # noqa: E402

IMPL = "org.freedesktop.impl.portal.GlobalShortcuts"
SESSION = "org.freedesktop.impl.portal.Session"
CONTROL = "org.sotto.test.PortalBackend"
PATH = "/org/freedesktop/portal/desktop"


class Session(dbus.service.Object):
    def __init__(self, backend, path, app_id):
        super().__init__(backend.bus, path)
        self.backend = backend
        self.path = path
        self.app_id = app_id

    @dbus.service.method(SESSION, in_signature="", out_signature="")
    def Close(self):
        self.backend.note("Close", session=self.path)
        self.backend.sessions.pop(self.path, None)
        self.remove_from_connection()

    @dbus.service.signal(SESSION, signature="")
    def Closed(self):
        pass


class Backend(dbus.service.Object):
    def __init__(self, bus, record, create_session, bind):
        super().__init__(bus, PATH)
        self.bus = bus
        self.record = record
        self.create_session_mode = create_session
        self.bind_mode = bind
        self.sessions = {}  # session path -> Session
        self.bound = {}  # app id -> {shortcut id: {"description": ..., "trigger_description": ...}}
        self.held = []  # calls never answered (kept, so they stay open)

    def note(self, call, **fields):
        append_record(self.record, call, **fields)

    def shortcuts_of(self, app_id):
        return dbus.Array(
            [dbus.Struct((dbus.String(sid), dbus.Dictionary(
                {k: dbus.String(v) for k, v in info.items()}, signature="sv")))
             for sid, info in sorted(self.bound.get(app_id, {}).items())],
            signature="(sa{sv})")

    @dbus.service.method(IMPL, in_signature="oosa{sv}", out_signature="ua{sv}",
                         async_callbacks=("reply", "error"))
    def CreateSession(self, handle, session_handle, app_id, options, reply, error):
        self.note("CreateSession", handle=handle, session=session_handle, app_id=app_id, options=options)
        if self.create_session_mode == "silent":
            self.held.append((reply, error))
            return
        self.sessions[str(session_handle)] = Session(self, str(session_handle), str(app_id))
        reply(dbus.UInt32(0), dbus.Dictionary({}, signature="sv"))

    @dbus.service.method(IMPL, in_signature="ooa(sa{sv})sa{sv}", out_signature="ua{sv}")
    def BindShortcuts(self, handle, session_handle, shortcuts, parent_window, options):
        self.note("BindShortcuts", session=session_handle, shortcuts=shortcuts, parent_window=parent_window)
        if self.bind_mode in ("decline", "fail"):
            return dbus.UInt32(1 if self.bind_mode == "decline" else 2), dbus.Dictionary({}, signature="sv")
        session = self.sessions.get(str(session_handle))
        if session is None:
            return dbus.UInt32(2), dbus.Dictionary({}, signature="sv")
        table = self.bound.setdefault(session.app_id, {})
        for sid, info in shortcuts if self.bind_mode == "accept" else []:
            trigger = str(info.get("preferred_trigger", ""))
            table[str(sid)] = {"description": str(info.get("description", "")),
                               "trigger_description": "Press " + trigger if trigger else ""}
        return dbus.UInt32(0), dbus.Dictionary({"shortcuts": self.shortcuts_of(session.app_id)}, signature="sv")

    @dbus.service.method(IMPL, in_signature="oo", out_signature="ua{sv}")
    def ListShortcuts(self, handle, session_handle):
        self.note("ListShortcuts", session=session_handle)
        session = self.sessions.get(str(session_handle))
        if session is None:
            return dbus.UInt32(2), dbus.Dictionary({}, signature="sv")
        return dbus.UInt32(0), dbus.Dictionary({"shortcuts": self.shortcuts_of(session.app_id)}, signature="sv")

    @dbus.service.signal(IMPL, signature="osta{sv}")
    def Activated(self, session_handle, shortcut_id, timestamp, options):
        pass

    @dbus.service.signal(IMPL, signature="osta{sv}")
    def Deactivated(self, session_handle, shortcut_id, timestamp, options):
        pass

    @dbus.service.signal(IMPL, signature="oa(sa{sv})")
    def ShortcutsChanged(self, session_handle, shortcuts):
        pass

    def emit(self, signal, shortcut_id, session_filter=""):
        count = 0
        stamp = dbus.UInt64(int(time.monotonic() * 1000))
        for path, session in list(self.sessions.items()):
            if session_filter and path != session_filter:
                continue
            if shortcut_id not in self.bound.get(session.app_id, {}) and not session_filter:
                continue
            signal(dbus.ObjectPath(path), shortcut_id, stamp, dbus.Dictionary({}, signature="sv"))
            count += 1
        return count


class Control(dbus.service.Object):
    """The test's handle on the backend."""

    def __init__(self, bus, backend):
        super().__init__(bus, "/org/sotto/test")
        self.backend = backend

    @dbus.service.method(CONTROL, in_signature="s", out_signature="u")
    def Press(self, shortcut_id):
        return dbus.UInt32(self.backend.emit(self.backend.Activated, str(shortcut_id)))

    @dbus.service.method(CONTROL, in_signature="s", out_signature="u")
    def Release(self, shortcut_id):
        return dbus.UInt32(self.backend.emit(self.backend.Deactivated, str(shortcut_id)))

    # Activated or Deactivated for one session, whether the shortcut is bound or not.
    @dbus.service.method(CONTROL, in_signature="sos", out_signature="u")
    def Emit(self, signal, session_handle, shortcut_id):
        which = self.backend.Activated if signal == "Activated" else self.backend.Deactivated
        return dbus.UInt32(self.backend.emit(which, str(shortcut_id), str(session_handle)))

    @dbus.service.method(CONTROL, in_signature="", out_signature="ao")
    def Sessions(self):
        return dbus.Array([dbus.ObjectPath(p) for p in self.backend.sessions], signature="o")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--name", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--create-session", choices=["answer", "silent"], default="answer")
    parser.add_argument("--bind", choices=["accept", "decline", "fail", "ignore"], default="accept")
    args = parser.parse_args()

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(args.name, bus, do_not_queue=True)
    backend = Backend(bus, args.record, args.create_session, args.bind)
    control = Control(bus, backend)
    print("READY", flush=True)
    GLib.MainLoop().run()
    del name, backend, control
    return 0


if __name__ == "__main__":
    sys.exit(main())
