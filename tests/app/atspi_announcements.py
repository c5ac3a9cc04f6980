#!/usr/bin/python3
"""The window's own messages as a screen reader hears them over AT-SPI.

Run inside a private D-Bus session with an X display: starts the app, presses its
upload button twice through AT-SPI with no port selected, and checks that each
refusal reached the listener as an announcement, or, on a Qt without announcements,
as a notification that shows with the refusal as its name (what Orca before 44
speaks). Exit 77: AT-SPI's Python
bindings are missing.
"""
import os
import subprocess
import sys
import time

try:
    import gi
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi, GLib
except (ImportError, ValueError):
    print("SKIP: gir1.2-atspi-2.0 is not installed")
    sys.exit(77)

REFUSAL = "Select a serial port before uploading."


def spin(seconds):
    end = time.monotonic() + seconds
    context = GLib.MainContext.default()
    while time.monotonic() < end:
        while context.pending():
            context.iteration(False)
        time.sleep(0.02)


def find(node, role, name, depth=0):
    if node is None or depth > 30:
        return None
    try:
        if node.get_role() == role and node.get_name() == name:
            return node
        for i in range(node.get_child_count()):
            found = find(node.get_child_at_index(i), role, name, depth + 1)
            if found:
                return found
    except GLib.Error:
        pass
    return None


def main():
    app = sys.argv[1]
    heard = []

    def on_event(event):
        try:
            source = event.source
            heard.append((event.type, event.detail1, source.get_role(), source.get_name(),
                          event.any_data if isinstance(event.any_data, str) else None))
        except GLib.Error:
            pass

    Atspi.init()
    listener = Atspi.EventListener.new(on_event)
    for kind in ("object:state-changed:showing", "object:property-change:accessible-name",
                 "object:announcement"):
        listener.register(kind)

    env = dict(os.environ, QT_QPA_PLATFORM="xcb", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
               LANG="C.UTF-8", LC_ALL="C.UTF-8", LANGUAGE="")
    env.pop("QT_QPA_PLATFORMTHEME", None)
    child = subprocess.Popen([app], env=env)
    try:
        button = None
        for _ in range(100):
            spin(0.1)
            desktop = Atspi.get_desktop(0)
            for i in range(desktop.get_child_count()):
                candidate = desktop.get_child_at_index(i)
                if candidate is not None and candidate.get_process_id() == child.pid:
                    button = find(candidate, Atspi.Role.PUSH_BUTTON, "Upload Hex File…")
            if button:
                break
        if not button:
            print("FAIL: the upload button is not on the AT-SPI tree")
            return 1
        actions = button.get_action_iface()
        press = [actions.get_action_name(i) for i in range(actions.get_n_actions())].index("Press")
        heard.clear()
        for _ in range(2):
            actions.do_action(press)
            spin(1.0)
        announced = [h for h in heard if h[0] == "object:announcement" and h[4] == REFUSAL]
        alerted = [h for h in heard
                   if h[0] == "object:state-changed:showing" and h[1] == 1
                   and h[2] == Atspi.Role.NOTIFICATION and h[3] == REFUSAL]
        print("heard:", *heard, sep="\n  ")
        if len(announced) >= 2 or len(alerted) >= 2:
            print("PASS: each refusal was announced")
            return 0
        print("FAIL: %d announcements, %d notifications of the refusal" % (len(announced), len(alerted)))
        return 1
    finally:
        child.terminate()
        try:
            child.wait(10)
        except subprocess.TimeoutExpired:
            child.kill()


sys.exit(main())
