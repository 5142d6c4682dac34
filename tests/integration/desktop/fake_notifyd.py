#!/usr/bin/python3
"""A notification service for tests: owns org.freedesktop.Notifications on the session
bus and appends each notification to a file as one JSON line {app, summary, body}.

Usage: fake_notifyd.py <log file> [click]. With "click", a notification that offers the
"default" action is clicked at once (the service says ActionInvoked). Prints "ready" once
the name is owned."""
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"


class Notifications(dbus.service.Object):
    def __init__(self, bus, log, click):
        super().__init__(bus, PATH)
        self.log = log
        self.click = click
        self.next_id = 0

    @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        self.next_id += 1
        with open(self.log, "a", encoding="utf-8") as f:
            f.write(json.dumps({"app": str(app), "summary": str(summary), "body": str(body),
                                "actions": [str(a) for a in actions]}, ensure_ascii=False) + "\n")
        nid = self.next_id
        if self.click and "default" in [str(a) for a in actions]:
            GLib.timeout_add(300, lambda: self.ActionInvoked(dbus.UInt32(nid), "default") and False)
        return dbus.UInt32(nid)

    @dbus.service.signal(NAME, signature="us")
    def ActionInvoked(self, nid, action):
        pass

    @dbus.service.method(NAME, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["body", "actions"]

    @dbus.service.method(NAME, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("fake", "tests", "1", "1.2")

    @dbus.service.method(NAME, in_signature="u", out_signature="")
    def CloseNotification(self, nid):
        pass


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    Notifications(bus, sys.argv[1], len(sys.argv) > 2 and sys.argv[2] == "click")
    print("ready", flush=True)
    GLib.MainLoop().run()
    del name


if __name__ == "__main__":
    main()
