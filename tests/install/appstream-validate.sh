#!/bin/sh
# appstreamcli validate or validate-tree, passing where the tool itself passes (no error,
# no warning), and in one case more: url-homepage-missing as the only warning and no
# error. AppStream 1.0 asks every component for a home page, and Dereriv has no public
# one yet; once it has, the metainfo gets its <url type="homepage"> and this case goes.
# Whatever else is reported, beside that warning or without it, fails.
#   appstream-validate.sh APPSTREAMCLI validate|validate-tree PATH
set -u
cli=$1
mode=$2
path=$3
output=$("$cli" "$mode" --no-net "$path" 2>&1)
status=$?
printf '%s\n' "$output"
# Only a note to AppStream 1.0, but a software centre then names no developer.
if printf '%s\n' "$output" | grep -q 'developer-info-missing'; then
  echo "appstreamcli $mode: the metainfo names no developer" >&2
  exit 1
fi
[ "$status" -eq 0 ] && exit 0

problems=$(printf '%s\n' "$output" | grep -E '^[[:space:]]*[EW]: ')
homepage='^[[:space:]]*W: [^ :]+:~: url-homepage-missing$'
if [ "$(printf '%s\n' "$problems" | grep -c .)" -eq 1 ] &&
  printf '%s\n' "$problems" | grep -qE "$homepage" &&
  printf '%s\n' "$output" | grep -qE 'Validation failed: warnings: 1(, (infos|pedantic): [0-9]+)*$'; then
  echo "accepted: url-homepage-missing alone (no public home page yet)"
  exit 0
fi
echo "appstreamcli $mode failed (exit status $status)" >&2
exit 1
