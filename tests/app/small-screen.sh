#!/bin/sh
# Runs a test on an Xvfb screen of 1280×800 at 200 %, under umockdev-wrapper; exit 77
# (skip) where xvfb is not installed.
command -v xvfb-run >/dev/null || { echo "SKIP: xvfb-run is not installed"; exit 77; }
exec xvfb-run -a -s '-screen 0 1280x800x24' env QT_QPA_PLATFORM=xcb QT_SCALE_FACTOR=2 \
  umockdev-wrapper "$@"
