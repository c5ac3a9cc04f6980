#!/bin/sh
# debian/tests/installed-app tried on stand-ins for the app, each of which prints the
# four lines of the start-up report: one that then crashes, one that then exits, one
# that then ignores SIGTERM must each fail it; one that runs on and quits on SIGTERM
# passes it.
#   installed-app-standins.sh SOURCE_DIR
set -u
test=$1/debian/tests/installed-app
work=$(mktemp -d "${TMPDIR:-/tmp}/standins.XXXXXX")
trap 'rm -rf "$work"' EXIT

standin() { # NAME, then what it does after its report
  {
    echo '#!/bin/sh'
    echo 'echo "catalogue /usr/share/dereriv/devices.json -> /etc/dereriv/devices.json: 3 profiles" >&2'
    echo 'echo "string table for de_DE in /usr/share/dereriv/translations: loaded" >&2'
    echo 'echo "programmer /usr/libexec/dereriv/avrdude: executable" >&2'
    echo 'echo "programmer configuration /usr/share/dereriv/etc/avrdude.conf: readable" >&2'
    echo "$2"
  } >"$work/$1"
  chmod +x "$work/$1"
}
standin crashes 'sleep 0.5; kill -SEGV $$'
standin exits 'exit 0'
standin ignores-sigterm 'trap "" TERM; exec sleep 30'
standin behaves 'trap "exit 0" TERM; while :; do sleep 0.1; done'

status=0
for name in crashes exits ignores-sigterm behaves; do
  result=0
  DERERIV=$work/$name AUTOPKGTEST_TMP=$work sh "$test" >"$work/$name.log" 2>&1 || result=$?
  if [ "$name" = behaves ]; then
    [ "$result" -eq 0 ] || { echo "FAIL: the stand-in that $name did not pass:"; status=1; }
  else
    [ "$result" -ne 0 ] || { echo "FAIL: the stand-in that $name passed:"; status=1; }
  fi
  echo "stand-in that $name: exit status $result"
  sed 's/^/  /' "$work/$name.log"
done
exit "$status"
