#!/usr/bin/env bash
# Installs what Dereriv needs on Debian 12, builds it, then starts it ("run") or runs
# the whole test suite ("test").
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-run}
packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-tools-dev qt6-tools-dev-tools qt6-l10n-tools
  libgl-dev libudev-dev avrdude
  umockdev libumockdev-dev python3-dbusmock dbus
  fonts-dejavu-core libqt6svg6 qt6-translations-l10n
  desktop-file-utils appstream dpkg-dev lintian
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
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
  *)
    echo "usage: $0 [run|test]" >&2
    exit 2
    ;;
esac
