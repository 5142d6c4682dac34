#!/usr/bin/python3
"""Drive the X pointer through the XTEST extension, as a person with a mouse would.
Usage: pointer.py click X Y | pointer.py drag X1 Y1 X2 Y2 (screen coordinates)."""
import sys
import time

from Xlib import X, display
from Xlib.ext import xtest

STEPS = 10
PAUSE = 0.03


def move(d, x, y):
    xtest.fake_input(d, X.MotionNotify, x=x, y=y)
    d.sync()
    time.sleep(PAUSE)


def button(d, kind):
    xtest.fake_input(d, kind, 1)
    d.sync()
    time.sleep(PAUSE)


def main():
    d = display.Display()
    args = [int(a) for a in sys.argv[2:]]
    move(d, args[0], args[1])
    button(d, X.ButtonPress)
    if sys.argv[1] == "drag":
        for i in range(1, STEPS + 1):
            move(d, args[0] + (args[2] - args[0]) * i // STEPS, args[1] + (args[3] - args[1]) * i // STEPS)
    button(d, X.ButtonRelease)


if __name__ == "__main__":
    main()
