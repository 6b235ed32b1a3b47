#!/usr/bin/python3
"""A paste target from another toolkit (Tk): one focused text field whose content
is written to a file after every change. Usage: target.py TITLE OUTFILE"""
import os
import sys
import tkinter as tk

title, out = sys.argv[1], sys.argv[2]
root = tk.Tk()
root.title(title)
root.geometry("480x80+100+100")
text = tk.StringVar()


def save(*_):
    tmp = out + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text.get())
    os.replace(tmp, out)


text.trace_add("write", save)
entry = tk.Entry(root, textvariable=text, width=60)
entry.pack(padx=10, pady=20)
entry.focus_force()
save()
root.mainloop()
