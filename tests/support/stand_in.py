"""Pieces shared by the tests' stand-in D-Bus services (the portal backends):
D-Bus values as plain data, and the record of calls the tests read."""
import json

import dbus


def plain(value):
    """A D-Bus value as JSON-friendly Python data."""
    if isinstance(value, (dbus.Dictionary, dict)):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (dbus.Array, dbus.Struct, list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, (bool, dbus.Boolean)):
        return bool(value)
    if isinstance(value, (int, dbus.Byte, dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16, dbus.UInt32, dbus.UInt64)):
        return int(value)
    return str(value)


def append_record(path, call, **fields):
    """Appends one call, with its arguments as plain data, as a JSON line to `path`."""
    entry = {"call": call}
    entry.update({k: plain(v) for k, v in fields.items()})
    with open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps(entry, ensure_ascii=False) + "\n")
