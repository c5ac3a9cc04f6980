#!/usr/bin/env bash
# The package as Debian's own machinery sees it, each step in a pristine chroot of the
# Debian release SUITE (bookworm, trixie, sid...) made by debootstrap --variant=minbase
# (needs root, network to a Debian mirror, and the packages debootstrap, piuparts,
# autopkgtest and diffoscope-minimal):
#   1. build: apt-get build-dep ./ and nice -n 10 dpkg-buildpackage -us -uc, as root, the
#      tests running at build time, at a lower priority as many builders run; then that
#      release's own lintian (-I -E --pedantic) on the upload, which may show no error
#      and no warning;
#   2. a second build, later, in another folder, as a user who is not root, the quick
#      way the README gives (apt-get build-dep -Pnocheck ./ and DEB_BUILD_OPTIONS=nocheck
#      dpkg-buildpackage -Pnocheck -us -uc -b, no tests), and a byte-for-byte
#      comparison of the two builds' .deb files (diffoscope on a mismatch); what
#      build-dep installed for each build is told, and the quick one must need fewer;
#   3. piuparts: install, remove and purge without leftovers;
#   4. autopkgtest of the installed package (debian/tests), chroot server;
#   5. conffile: an edit to /etc/dereriv/devices.json survives a reinstall and a
#      remove, and purge takes it away.
#   sudo ./scripts/check-package-in-chroot.sh [SUITE] [WORKDIR]
# SUITE defaults to bookworm, WORKDIR to /var/tmp/dereriv-chroot-SUITE. WORKDIR keeps
# the minbase tarball, the packages built (results/) and a log per step.
# MIRROR overrides the Debian mirror, JOBS the build's parallel jobs (default 4);
# FROM_STEP=3 (or 4, 5) starts there, with the packages of an earlier run in results/;
# TO_STEP=2 stops after the comparison.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
suite=bookworm
case "${1:-}" in
  "" | */*) ;; # a folder, as the script took before it took a suite
  *)
    suite=$1
    shift
    ;;
esac
work=$(realpath -m "${1:-/var/tmp/dereriv-chroot-$suite}")
mirror=${MIRROR:-http://deb.debian.org/debian}
jobs=${JOBS:-4}
from=${FROM_STEP:-1}
to=${TO_STEP:-5}

[ "$(id -u)" -eq 0 ] || { echo "$0: run this script as root" >&2; exit 2; }
for tool in debootstrap piuparts autopkgtest diffoscope; do
  command -v "$tool" >/dev/null || {
    echo "$0: $tool is missing (apt-get install debootstrap piuparts autopkgtest diffoscope-minimal)" >&2
    exit 2
  }
done

mkdir -p "$work/results" "$work/apt-archives"
base=$work/$suite-minbase.tgz
. "$top/scripts/chroot-lib.sh"

step() { printf '\n=== %s\n' "$*"; }
fail() {
  echo "$0: $*" >&2
  exit 1
}
# Runs "$@" with its output in a log, stopping at the first command that fails.
logged() {
  local log=$1 what=$2 status
  shift 2
  set +e
  (
    set -e
    "$@"
  ) >"$log" 2>&1
  status=$?
  set -e
  [ "$status" -eq 0 ] || fail "$what failed, see $log"
}
trap unmount_all EXIT

# A fresh chroot from the tarball, with what a build or test needs mounted.
new_chroot() {
  local root=$work/$1
  rm -rf "$root"
  mkdir -p "$root"
  tar -xzf "$base" -C "$root"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  mount_chroot "$root" "$work/apt-archives"
}
in_chroot() {
  local root=$work/$1
  shift
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
    LC_ALL=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}

if [ ! -s "$base" ]; then
  step "debootstrap --variant=minbase $suite"
  make_minbase "$suite" "$mirror" "$work" "$base"
fi

# Builds in chroot $1, in the source tree $2 of it, as user $3: root, or another whose
# home holds the tree; with $4 "quick", without the tests and what only they need, and
# the binary packages alone, as the README's quick build.
build_in() {
  local name=$1 tree=$2 user=$3 quick=${4:-} profile="" options="parallel=$jobs" parts=""
  if [ "$quick" = quick ]; then
    # dpkg-buildpackage takes the profile only joined to its -P.
    profile=-Pnocheck options="nocheck $options" parts=-b
  fi
  in_chroot "$name" apt-get update
  in_chroot "$name" sh -c "cd $tree && apt-get build-dep -y --no-install-recommends $profile ./"
  local command="cd $tree && DEB_BUILD_OPTIONS='$options' dpkg-buildpackage $profile -us -uc $parts"
  if [ "$user" = root ]; then
    in_chroot "$name" sh -c "${command/dpkg-buildpackage/nice -n 10 dpkg-buildpackage}"
  else
    in_chroot "$name" chown -R "$user:" "/home/$user"
    in_chroot "$name" runuser -u "$user" -- env HOME="/home/$user" sh -c "$command"
  fi
}
build() {
  local name=$1 folder=$2 user=$3 quick=${4:-} tree
  new_chroot "$name"
  [ "$user" = root ] || in_chroot "$name" useradd --create-home "$user"
  tree=$("$top/scripts/package.sh" --unpack "$work/$name$folder")
  tree=${tree#"$work/$name"}
  logged "$work/$name.log" "the build in $name" build_in "$name" "$tree" "$user" "$quick"
  # What the suite said at the end, and the tests it skipped, with their reasons.
  grep -E "tests passed|SKIP" "$work/$name.log" | sort -u || true
}

if [ "$from" -le 2 ]; then
step "1. build as root in a pristine chroot, tests at build time"
build build1 /build root
rm -f "$work/results"/*
cp "$work"/build1/build/dereriv_* "$work"/build1/build/dereriv-dbgsym_* "$work/results/"
ls -l "$work/results"
# The release's own lintian, on the upload as the build left it.
lintian_release() {
  in_chroot build1 apt-get install -y --no-install-recommends lintian
  in_chroot build1 sh -c "lintian --version &&
    cd /build && lintian -I -E --pedantic --fail-on error,warning dereriv_*.changes"
}
logged "$work/lintian.log" "lintian of $suite" lintian_release
grep -E "^(Lintian v|[EWIPX]: |N: [0-9])" "$work/lintian.log" || true
! grep -qE "^[EW]: " "$work/lintian.log" || fail "lintian of $suite reports errors or warnings"

step "2. a second build, later, elsewhere, as a user, without the tests; the .deb files compared"
build build2 /home/builder/src/another/place builder quick
# What apt-get build-dep installed into each pristine chroot, as apt said it.
installed() { grep -oE '[0-9]+ newly installed' "$work/$1.log" | head -n 1 | cut -d' ' -f1; }
for name in build1 build2; do
  printf '%s: build-dep installed %s packages; %s\n' "$name" "$(installed "$name")" \
    "$(grep -m1 -E '^After this operation' "$work/$name.log")"
done | tee "$work/build-dep.txt"
[ "$(installed build2)" -lt "$(installed build1)" ] ||
  fail "build-dep -P nocheck installed no fewer packages than build-dep"
status=0
for deb in "$work"/results/*.deb; do
  other=$work/build2/home/builder/src/another/place/${deb##*/}
  if cmp "$deb" "$other"; then
    echo "identical: ${deb##*/}"
  else
    status=1
    diffoscope "$deb" "$other" >"$work/diffoscope-${deb##*/}.txt" 2>&1 || true
    echo "DIFFERENT: ${deb##*/}, see $work/diffoscope-${deb##*/}.txt"
  fi
done
unmount_all
[ "$status" -eq 0 ] || fail "the two builds differ"

fi
if [ "$to" -le 2 ]; then
  step "steps $from to $to passed; the packages are in $work/results"
  exit 0
fi

if [ "$from" -le 3 ]; then
step "3. piuparts"
# debconf since Debian 13 leaves its own tmp.ci folder behind, whatever was installed;
# piuparts releases before that do not know it yet.
logged "$work/piuparts.log" piuparts piuparts --basetgz "$base" --mirror "$mirror main" \
  --distribution "$suite" --ignore=/var/cache/debconf/tmp.ci/ "$work"/results/dereriv_*.deb
tail -n 1 "$work/piuparts.log"
fi

if [ "$from" -le 4 ]; then
step "4. autopkgtest (chroot server)"
new_chroot adt
autopkgtest_in() {
  in_chroot adt apt-get update
  rm -rf "$work/autopkgtest"
  autopkgtest --output-dir "$work/autopkgtest" "$work"/results/dereriv_*.dsc \
    "$work"/results/dereriv_*.deb -- chroot "$work/adt"
}
logged "$work/autopkgtest.log" autopkgtest autopkgtest_in
cat "$work/autopkgtest/summary"
unmount_all
fi

step "5. an edit to the conffile survives a reinstall and a remove; purge takes it away"
new_chroot conffile
deb=$(basename "$work"/results/dereriv_*.deb)
cp "$work/results/$deb" "$work/conffile/tmp/"
catalogue=/etc/dereriv/devices.json
conffile_survives() {
  local board='{ "name": "My board", "chip": "ATmega328P", "device": "atmega328p", "programmer": "arduino", "baud": "57600" },'
  in_chroot conffile apt-get update
  in_chroot conffile apt-get install -y --no-install-recommends "/tmp/$deb"
  in_chroot conffile sed -i "s|\"devices\": \\[|&\\n    $board|" "$catalogue"
  in_chroot conffile grep -q "My board" "$catalogue"
  in_chroot conffile apt-get install -y --reinstall "/tmp/$deb"
  in_chroot conffile grep -q "My board" "$catalogue"
  echo "after reinstalling: the edit is kept"
  in_chroot conffile dpkg --verify dereriv || true
  in_chroot conffile apt-get remove -y dereriv
  in_chroot conffile grep -q "My board" "$catalogue"
  echo "after apt remove: the edit is kept"
  in_chroot conffile apt-get purge -y dereriv
  [ ! -e "$work/conffile$catalogue" ]
  echo "after apt purge: $catalogue is gone"
}
logged "$work/conffile.log" "the conffile check" conffile_survives
grep "^after" "$work/conffile.log"
unmount_all

step "all checks passed; the packages are in $work/results"
