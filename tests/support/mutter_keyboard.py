#!/usr/bin/python3
"""The keyboard of a headless mutter's seat, for tests.

A headless mutter's seat has no keyboard until a remote-desktop session types a
key, and Wayland clients cannot read the clipboard without one (wl-paste: "This
seat has no keyboard"). This holds a session of org.gnome.Mutter.RemoteDesktop
on the bus of DBUS_SESSION_BUS_ADDRESS open, taps Shift once, prints READY and
stays until stopped, as a desktop's own keyboard would be plugged in.
"""
import sys

import dbus
import dbus.mainloop.glib
from gi.repository import GLib

MUTTER = "org.gnome.Mutter.RemoteDesktop"
SHIFT_L = 0xFFE1


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    remote = dbus.Interface(bus.get_object(MUTTER, "/org/gnome/Mutter/RemoteDesktop"), MUTTER)
    session = dbus.Interface(bus.get_object(MUTTER, remote.CreateSession()), MUTTER + ".Session")
    loop = GLib.MainLoop()
    session.connect_to_signal("Closed", loop.quit)
    session.Start()
    session.NotifyKeyboardKeysym(dbus.UInt32(SHIFT_L), True)
    session.NotifyKeyboardKeysym(dbus.UInt32(SHIFT_L), False)
    print("READY", flush=True)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
