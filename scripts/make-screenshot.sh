#!/usr/bin/env bash
# Makes the README's pictures in docs/ (or the folder given): the real window, built by
# the app's own code, at its first size and with its title bar, on a private Xvfb screen
# with the openbox window manager: screenshot-start.png as it starts, screenshot-hint.png
# with a Mega 2560 plugged in while the Uno profile is selected, and screenshot.png after
# an upload to the simulated board has finished.
#   ./scripts/make-screenshot.sh [FOLDER]
# Needs the ci build (cmake --preset ci && cmake --build --preset ci) and the packages
# xvfb, imagemagick, openbox and x11-utils:
#   sudo apt install xvfb imagemagick openbox x11-utils
set -euo pipefail
cd "$(dirname "$0")/.."
folder=$(realpath -m "${1:-docs}")
host=build/ci/bin/screenshothost

for tool in Xvfb import openbox xprop umockdev-wrapper; do
  command -v "$tool" >/dev/null || {
    echo "$0: $tool is missing (apt install xvfb imagemagick openbox x11-utils umockdev)" >&2
    exit 1
  }
done
[ -x "$host" ] || { echo "$0: build first: cmake --preset ci && cmake --build --preset ci" >&2; exit 1; }

# Xvfb picks a free display number itself and writes it to the descriptor we give it.
work=$(mktemp -d)
displayfile=$work/display
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$displayfile" 2>/dev/null &
xvfb=$!
wm=
cleanup() {
  [ -n "$wm" ] && kill "$wm" 2>/dev/null && wait "$wm" 2>/dev/null
  kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
for _ in $(seq 100); do
  [ -s "$displayfile" ] && break
  sleep 0.1
done
display=$(head -n1 "$displayfile")
[ -n "$display" ] || { echo "$0: Xvfb did not start" >&2; exit 1; }

# The window manager draws the title bar and gives the window the focus. It is ready
# once it has claimed the screen.
DISPLAY=":$display" openbox --config-file /dev/null >/dev/null 2>&1 &
wm=$!
for _ in $(seq 100); do
  DISPLAY=":$display" xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  sleep 0.1
done

# English texts, a desktop of its own (no notification service), the X screen above.
for shot in start:screenshot-start.png hint:screenshot-hint.png upload:screenshot.png; do
  env -u WAYLAND_DISPLAY -u LANGUAGE LC_ALL=C.UTF-8 DISPLAY=":$display" QT_QPA_PLATFORM=xcb \
    DBUS_SESSION_BUS_ADDRESS=disabled: XDG_RUNTIME_DIR="$work" \
    umockdev-wrapper "$host" "${shot%%:*}" "$folder/${shot#*:}"
  echo "$folder/${shot#*:}"
done
