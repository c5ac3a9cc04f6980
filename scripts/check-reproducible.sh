#!/usr/bin/env bash
# Builds the Debian packages twice with scripts/package.sh, in two folders at two
# times (the second in another time zone, umask and locale), and checks that the .deb
# files are the same byte for byte; on a mismatch diffoscope says where they differ.
#   ./scripts/check-reproducible.sh [WORKDIR]   (default build/reproducible)
# The packages' own tests are left out unless DEB_BUILD_OPTIONS is set.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(realpath -m "${1:-build/reproducible}")
rm -rf "$work"
mkdir -p "$work"
if [ -z "${DEB_BUILD_OPTIONS+set}" ]; then
  export DEB_BUILD_OPTIONS="nocheck parallel=4" DEB_BUILD_PROFILES=nocheck
fi

build() {
  local name=$1
  shift
  if ! "$@" ./scripts/package.sh "$work/$name" >"$work/$name.log" 2>&1; then
    tail -n 30 "$work/$name.log" >&2
    echo "$0: the $name build failed, see $work/$name.log" >&2
    exit 1
  fi
}
build first env
sleep 2
build second env TZ=Pacific/Kiritimati LC_ALL=C.UTF-8 sh -c 'umask 0002 && exec "$@"' umask

status=0
for deb in "$work"/first/*.deb; do
  other=$work/second/${deb##*/}
  if cmp -s "$deb" "$other"; then
    echo "identical: ${deb##*/} ($(sha256sum <"$deb" | cut -c1-16))"
  else
    status=1
    echo "DIFFERENT: ${deb##*/}"
    if command -v diffoscope >/dev/null; then
      diffoscope "$deb" "$other" || true
    fi
  fi
done
exit "$status"
