#!/usr/bin/python3
"""Ask an X window to close, as a window manager's close button does: a WM_DELETE_WINDOW
message. Usage: close_window.py <window id, e.g. 0x200010>."""
import sys

from Xlib import X, display
from Xlib.protocol import event


def main():
    d = display.Display()
    win = d.create_resource_object("window", int(sys.argv[1], 16))
    protocols = d.intern_atom("WM_PROTOCOLS")
    delete = d.intern_atom("WM_DELETE_WINDOW")
    msg = event.ClientMessage(window=win, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
    win.send_event(msg, event_mask=X.NoEventMask)
    d.sync()


if __name__ == "__main__":
    main()
