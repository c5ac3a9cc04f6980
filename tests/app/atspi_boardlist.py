#!/usr/bin/python3
"""Help ▸ Board List as a screen reader gets it over AT-SPI.

Run inside a private D-Bus session with an X display: starts the app of a build tree,
opens Help ▸ Board List through its menu item's AT-SPI action, and checks that the box
is on the AT-SPI tree by its title, that its description is its whole text, which a
label holds too, and that the text names the build tree's board list. Exit 77: AT-SPI's
Python bindings are missing.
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


def spin(seconds):
    end = time.monotonic() + seconds
    context = GLib.MainContext.default()
    while time.monotonic() < end:
        while context.pending():
            context.iteration(False)
        time.sleep(0.02)


def nodes(node, depth=0):
    if node is None or depth > 30:
        return
    yield node
    try:
        for i in range(node.get_child_count()):
            yield from nodes(node.get_child_at_index(i), depth + 1)
    except GLib.Error:
        pass


def app_of(pid):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        candidate = desktop.get_child_at_index(i)
        if candidate is not None and candidate.get_process_id() == pid:
            return candidate
    return None


def main():
    app = os.path.realpath(sys.argv[1])
    # The build tree's board list, beside the app's bin/.
    catalogue = os.path.join(os.path.dirname(os.path.dirname(app)), "share", "dereriv",
                             "devices.json")
    return check(app, catalogue)


def check(app, catalogue):
    Atspi.init()
    env = dict(os.environ, QT_QPA_PLATFORM="xcb", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
               LANG="C.UTF-8", LC_ALL="C.UTF-8", LANGUAGE="")
    env.pop("QT_QPA_PLATFORMTHEME", None)
    # The registry up before the app asks for it, so that the two do not race to start it.
    Atspi.get_desktop(0).get_child_count()
    child = subprocess.Popen([app], env=env)
    try:
        item = None
        for _ in range(100):
            spin(0.1)
            item = next((n for n in nodes(app_of(child.pid))
                         if n.get_role() == Atspi.Role.MENU_ITEM
                         and n.get_name() == "Board List…"), None)
            if item:
                break
        if not item:
            print("FAIL: no Help ▸ Board List… on the AT-SPI tree")
            return 1
        actions = item.get_action_iface()
        names = [actions.get_action_name(i) for i in range(actions.get_n_actions())]
        actions.do_action(names.index("Press"))
        box = None
        for _ in range(50):
            spin(0.1)
            box = next((n for n in nodes(app_of(child.pid))
                        if n.get_role() in (Atspi.Role.DIALOG, Atspi.Role.ALERT)
                        and n.get_name() == "Board List"), None)
            if box:
                break
        if not box:
            print("FAIL: no \"Board List\" dialog on the AT-SPI tree")
            return 1
        description = box.get_description()
        texts = [n.get_name() for n in nodes(box) if n.get_role() == Atspi.Role.LABEL]
        print("description:", description)
        print("labels:", *texts, sep="\n  ")
        said = "The boards Dereriv offers come from the board list, %s." % catalogue
        if not description.startswith(said):
            print("FAIL: the description does not begin: " + said)
            return 1
        if description not in texts:
            print("FAIL: no label holds the whole text")
            return 1
        print("PASS: the board list's box is read whole")
        return 0
    finally:
        child.terminate()
        try:
            child.wait(10)
        except subprocess.TimeoutExpired:
            child.kill()


sys.exit(main())
