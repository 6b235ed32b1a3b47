#!/usr/bin/python3
"""A GTK 3 paste target: one focused text entry whose content is written to a
file after every change. Usage: gtk_paste_target.py TITLE OUTFILE"""
import os
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gtk  # noqa: E402

title, out = sys.argv[1], sys.argv[2]


def save(entry):
    tmp = out + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(entry.get_text())
    os.replace(tmp, out)


window = Gtk.Window(title=title)
window.set_default_size(480, 80)
entry = Gtk.Entry()
entry.connect("changed", save)
window.add(entry)
window.connect("destroy", Gtk.main_quit)
window.show_all()
entry.grab_focus()
save(entry)
Gtk.main()
