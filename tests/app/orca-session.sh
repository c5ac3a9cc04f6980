#!/bin/sh
# Runs a test in a private D-Bus session (its AT-SPI bus started on demand) on an Xvfb
# display of its own, under umockdev-wrapper; exit 77 (skip) where a tool is missing.
for tool in orca xdotool xvfb-run dbus-run-session umockdev-wrapper; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
[ -x /usr/libexec/at-spi-bus-launcher ] || { echo "SKIP: at-spi2-core is not installed"; exit 77; }
exec dbus-run-session -- xvfb-run -a -s '-screen 0 1280x1024x24' umockdev-wrapper "$@"
