#!/usr/bin/env bash
# The README's test command (./scripts/setup.sh test: the build dependencies, the build
# and the whole suite) in a pristine chroot of the Debian release SUITE (default
# trixie), made by debootstrap --variant=minbase from this machine's own apt source.
# Needs root and debootstrap. The committed tree is tested: run it from a clone.
#   sudo ./scripts/test-in-chroot.sh [SUITE]
# The minbase tarball is kept in /var/tmp/dereriv-chroot-ci (CHROOT_CACHE) and reused
# only while the archive's Release file for SUITE is the one it was made from; it is
# remade from nothing otherwise. Downloaded packages are kept there too. MIRROR
# overrides the apt source.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
suite=${1:-trixie}
cache=${CHROOT_CACHE:-/var/tmp/dereriv-chroot-ci}
started=$SECONDS

say() { printf '[%s %s] %s\n' "${0##*/}" "$(date -u +%H:%M:%S)" "$*"; }
fail() {
  echo "${0##*/}: $*" >&2
  exit 1
}

[ "$(id -u)" -eq 0 ] || fail "run this script as root (it makes a chroot)"
for tool in debootstrap wget git; do
  command -v "$tool" >/dev/null || fail "$tool is missing (apt-get install debootstrap wget git)"
done

# The first plain Debian archive that apt uses here: a deb822 source's URIs, or a
# one-line source, whichever names one first; not the security archive.
mirror_of_machine() {
  local file
  for file in /etc/apt/sources.list.d/*.sources /etc/apt/sources.list.d/*.list /etc/apt/sources.list; do
    [ -r "$file" ] || continue
    case "$file" in
      *.sources) awk 'tolower($1) == "uris:" { for (i = 2; i <= NF; i++) print $i }' "$file" ;;
      *) awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; break } }' "$file" ;;
    esac
  done | grep -v -e '-security' -e '^cdrom:' | head -n 1
}
mirror=${MIRROR:-$(mirror_of_machine)}
[ -n "$mirror" ] || fail "no Debian archive in this machine's apt sources (/etc/apt/sources.list.d)"
mirror=${mirror%/}

mkdir -p "$cache/apt-archives"
release=$(mktemp)
root=$(mktemp -d "$cache/root.XXXXXX")
. "$top/scripts/chroot-lib.sh"
cleanup() {
  unmount_all
  rm -rf --one-file-system "$root" "$release"
}
trap cleanup EXIT

say "the archive: $mirror, $suite"
wget -q -T 30 -t 2 -O "$release" "$mirror/dists/$suite/Release" ||
  fail "the Debian archive $mirror cannot be reached (dists/$suite/Release): no $suite chroot, failing"
stamp=$(sha256sum "$release" | cut -d' ' -f1)

base=$cache/$suite-minbase.tgz
(
  # One maker of the tarball at a time; the others wait and reuse it.
  flock 9
  if [ -s "$base" ] && [ "$(cat "$base.release" 2>/dev/null)" = "$mirror $stamp" ]; then
    say "minbase $suite: reusing the tarball made from this Release ($base)"
  else
    say "minbase $suite: debootstrap --variant=minbase from $mirror (a minute or two)"
    make_minbase "$suite" "$mirror" "$cache" "$base"
    echo "$mirror $stamp" >"$base.release"
  fi
) 9>"$cache/lock"

say "a fresh chroot in $root"
tar -xzf "$base" -C "$root"
cp /etc/resolv.conf "$root/etc/resolv.conf"
echo "deb $mirror $suite main" >"$root/etc/apt/sources.list"
mount_chroot "$root" "$cache/apt-archives"

# The committed tree, as a clone has it.
mkdir -p "$root/src/dereriv"
git -C "$top" archive --format=tar HEAD | tar -xf - -C "$root/src/dereriv"

say "in the chroot: ./scripts/setup.sh test (the build dependencies, the build, the suite)"
# Not the builder's usual settings: no test may depend on them.
status=0
chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
  LC_ALL=C.UTF-8 TZ=XYZ-13:45 DEBIAN_FRONTEND=noninteractive \
  sh -c 'umask 027 && cd /src/dereriv && exec ./scripts/setup.sh test' </dev/null || status=$?
[ "$status" -eq 0 ] || fail "the suite failed in the $suite chroot (exit status $status)"
say "$suite: the suite passed in $((SECONDS - started)) s"
