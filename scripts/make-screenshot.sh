#!/usr/bin/env bash
# Makes docs/screenshot.png, the README's picture: the real window, built by the app's
# own code, halfway through an upload to the simulated board, on a private Xvfb screen.
#   ./scripts/make-screenshot.sh [OUTPUT.png]
# Needs the ci build (cmake --preset ci && cmake --build --preset ci) and the packages
# xvfb and imagemagick.
set -euo pipefail
cd "$(dirname "$0")/.."
output=$(realpath -m "${1:-docs/screenshot.png}")
host=build/ci/bin/screenshothost

for tool in Xvfb import umockdev-wrapper; do
  command -v "$tool" >/dev/null || { echo "$0: $tool is missing (apt install xvfb imagemagick umockdev)" >&2; exit 1; }
done
[ -x "$host" ] || { echo "$0: build first: cmake --preset ci && cmake --build --preset ci" >&2; exit 1; }

# Xvfb picks a free display number itself and writes it to the descriptor we give it.
work=$(mktemp -d)
displayfile=$work/display
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$displayfile" 2>/dev/null &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do
  [ -s "$displayfile" ] && break
  sleep 0.1
done
display=$(head -n1 "$displayfile")
[ -n "$display" ] || { echo "$0: Xvfb did not start" >&2; exit 1; }

# English texts, a desktop of its own (no notification service), the X screen above.
env -u WAYLAND_DISPLAY -u LANGUAGE LC_ALL=C.UTF-8 DISPLAY=":$display" QT_QPA_PLATFORM=xcb \
  DBUS_SESSION_BUS_ADDRESS=disabled: XDG_RUNTIME_DIR="$work" \
  umockdev-wrapper "$host" "$output"
echo "$output"
