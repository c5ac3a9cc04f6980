#!/usr/bin/env bash
# Installs what Dereriv needs on Debian 12 or 13, builds it, then starts it ("run") or runs
# the whole test suite ("test"); "deps" only installs, so that root can do that part on a
# machine without sudo and the user build and run it afterwards. Needs no git.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-run}
case "$mode" in
  run | test | deps) ;;
  *)
    echo "usage: $0 [run|test|deps]" >&2
    exit 2
    ;;
esac
# The build and the tests need the package's build dependencies (debian/control).
# Beyond them: the presets' generator, what the package test and the screen-reader tests
# use, and what the app recommends when it runs from the build tree.
extras=(ninja-build git lintian qt6-translations-l10n qt6-wayland
  xvfb xauth dbus-x11 at-spi2-core gir1.2-atspi-2.0 python3-gi orca xdotool)
missing=()
command -v dpkg-checkbuilddeps >/dev/null && dpkg-checkbuilddeps >/dev/null 2>&1 ||
  missing+=("build dependencies")
for p in "${extras[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
      printf -v list '%s, ' "${missing[@]}"
      echo "$0: missing ${list%, }; run this script as root, or install sudo" >&2
      exit 2
    fi
    sudo=(sudo)
  fi
  "${sudo[@]}" apt-get update
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get build-dep -y --no-install-recommends ./
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
    "${extras[@]}"
fi

case "$mode" in
  run)
    cmake --preset release
    cmake --build --preset release
    exec build/release/bin/dereriv
    ;;
  test)
    cmake --preset ci
    cmake --build --preset ci
    ctest --preset ci
    ;;
  deps) ;;
esac
