#!/bin/sh
# Runs a test in a private D-Bus session (its AT-SPI bus started on demand) on an Xvfb
# display of its own, under umockdev-wrapper; exit 77 (skip) where a tool is missing.
# The session gets a runtime directory of its own: without one the AT-SPI bus's socket
# is ~/.cache/at-spi/bus, which another session of the same user (a test beside this
# one) replaces under it.
for tool in orca xdotool xvfb-run dbus-run-session umockdev-wrapper; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
[ -x /usr/libexec/at-spi-bus-launcher ] || { echo "SKIP: at-spi2-core is not installed"; exit 77; }
runtime=$(mktemp -d) || exit 1
trap 'rm -rf "$runtime"' EXIT
# Orca will not start while another Orca of this user runs anywhere on the machine (it
# looks with pgrep by user): the user's own screen reader, this test of another build,
# or one on the host when the suite runs in a chroot. So the session gets a process
# namespace of its own, where its Orca is the only one.
isolate=
for way in "unshare --pid --fork --mount-proc --kill-child" \
  "unshare --user --map-current-user --pid --fork --mount-proc --kill-child"; do
  if $way true 2>/dev/null; then
    isolate=$way
    break
  fi
done
XDG_RUNTIME_DIR=$runtime $isolate dbus-run-session -- xvfb-run -a -s '-screen 0 1280x1024x24' \
  umockdev-wrapper "$@"
