#!/usr/bin/python3
"""A stand-in for the desktop's notification service, for tests.

Owns org.freedesktop.Notifications on the session bus named by
DBUS_SESSION_BUS_ADDRESS, appends every Notify call to the file given with
--record as one JSON line, and prints READY once it owns the name. With --silent
it takes every Notify call and never answers it.
"""
import argparse
import json
import sys
import time

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"


class Service(dbus.service.Object):
    def __init__(self, bus, record, silent):
        super().__init__(bus, PATH)
        self.record = record
        self.silent = silent
        self.held = []  # calls never answered (kept, so they stay open)
        self.next_id = 1

    @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u",
                         async_callbacks=("reply", "error"))
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout,
               reply, error):
        entry = {
            "app_name": str(app_name),
            "replaces_id": int(replaces_id),
            "app_icon": str(app_icon),
            "summary": str(summary),
            "body": str(body),
            "actions": [str(a) for a in actions],
            "hints": sorted(str(k) for k in hints.keys()),
            "expire_timeout": int(expire_timeout),
        }
        with open(self.record, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry, ensure_ascii=False) + "\n")
        if self.silent:
            self.held.append((reply, error))
            return
        reply(dbus.UInt32(self.next_id))
        self.next_id += 1

    @dbus.service.method(NAME, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["body", "body-markup"]

    @dbus.service.method(NAME, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("sotto-test", "sotto", "1", "1.2")

    @dbus.service.method(NAME, in_signature="u", out_signature="")
    def CloseNotification(self, notification_id):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--record", required=True)
    parser.add_argument("--silent", action="store_true")
    args = parser.parse_args()

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    # A previous stand-in may still be letting go of the name.
    deadline = time.monotonic() + 15
    while True:
        try:
            name = dbus.service.BusName(NAME, bus, do_not_queue=True)
            break
        except dbus.exceptions.NameExistsException:
            if time.monotonic() > deadline:
                print("name taken", file=sys.stderr, flush=True)
                return 1
            time.sleep(0.05)
    service = Service(bus, args.record, args.silent)
    print("READY", flush=True)
    GLib.MainLoop().run()
    del name, service
    return 0


if __name__ == "__main__":
    sys.exit(main())
