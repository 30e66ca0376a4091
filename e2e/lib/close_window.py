#!/usr/bin/python3
"""Asks the window named argv[1] to close, as a window manager's close button does
(a WM_DELETE_WINDOW client message), on the display in $DISPLAY."""
import sys

from Xlib import X, display, protocol


def find(window, name):
    if window.get_wm_name() == name:
        return window
    for child in window.query_tree().children:
        found = find(child, name)
        if found:
            return found
    return None


def main():
    d = display.Display()
    target = find(d.screen().root, sys.argv[1])
    if target is None:
        sys.exit(f"no window named {sys.argv[1]!r}")
    wm_protocols = d.intern_atom("WM_PROTOCOLS")
    wm_delete = d.intern_atom("WM_DELETE_WINDOW")
    event = protocol.event.ClientMessage(window=target, client_type=wm_protocols,
                                         data=(32, [wm_delete, X.CurrentTime, 0, 0, 0]))
    target.send_event(event, event_mask=X.NoEventMask)
    d.flush()


if __name__ == "__main__":
    main()
