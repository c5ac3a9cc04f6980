#!/usr/bin/env bash
# Makes Dereriv's Debian source and binary packages from this checkout, as Debian's
# builders make them: the upstream tarball from the checkout's tracked files (with
# their uncommitted changes), unpacked in a folder of its own, then
# dpkg-buildpackage -us -uc there. The results land in OUTDIR (default build/debian).
#   ./scripts/package.sh [OUTDIR]
# With --unpack, only the upstream tarball and the unpacked source tree are made, in
# DIR, for a build elsewhere (a chroot, say):
#   ./scripts/package.sh --unpack DIR
# Needs the build dependencies: sudo apt-get build-dep ./
# DEB_BUILD_OPTIONS and DEB_BUILD_PROFILES pass through: with "nocheck" in both the
# tests are neither built nor run, and their build dependencies are not needed.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
unpack=
outdir=
if [ "${1:-}" = --unpack ]; then
  unpack=$(realpath -m "${2:?usage: $0 --unpack DIR}")
else
  outdir=$(realpath -m "${1:-build/debian}")
fi

for tool in git dpkg-buildpackage dpkg-parsechangelog xz; do
  command -v "$tool" >/dev/null || {
    echo "$0: $tool is missing (sudo apt-get install git dpkg-dev xz-utils)" >&2
    exit 2
  }
done
git rev-parse --is-inside-work-tree >/dev/null 2>&1 || {
  echo "$0: $top is not a git checkout; build the package with dpkg-buildpackage -us -uc" >&2
  exit 2
}

source=$(dpkg-parsechangelog -S Source)
version=$(dpkg-parsechangelog -S Version)
upstream=${version%-*}
# The tracked files as they are now; HEAD itself when nothing is changed.
tree=$(GIT_AUTHOR_NAME=package.sh GIT_AUTHOR_EMAIL=package.sh@localhost \
  GIT_COMMITTER_NAME=package.sh GIT_COMMITTER_EMAIL=package.sh@localhost git stash create)
tree=${tree:-HEAD}

if [ -n "$unpack" ]; then
  work=$unpack
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
git archive --format=tar --prefix="$source-$upstream/" "$tree" -- . ':(exclude)debian' \
  | xz -6 >"$work/${source}_$upstream.orig.tar.xz"
git archive --format=tar --prefix="$source-$upstream/" "$tree" | tar -x -C "$work"
if [ -n "$unpack" ]; then
  echo "$work/$source-$upstream"
  exit 0
fi

(cd "$work/$source-$upstream" && dpkg-buildpackage -us -uc)

mkdir -p "$outdir"
changes=$work/${source}_${version}_$(dpkg-architecture -qDEB_HOST_ARCH).changes
# What the .changes lists, the .changes itself and the build log's .buildinfo among them.
files=("$changes")
while read -r _ _ _ _ name; do
  files+=("$work/$name")
done < <(sed -n '/^Files:/,/^[^ ]/{/^ /p}' "$changes")
cp "${files[@]}" "$outdir/"
echo "$outdir/$(basename "$changes")"
