#!/usr/bin/env bash
# Runs a Windows program under Wine with a prefix of the build's own and no
# debug chatter. The prefix is made once, under a lock, since tests start many
# programs at the same time.
set -euo pipefail
: "${WINEPREFIX:?set WINEPREFIX to an absolute folder for the prefix}"
export WINEPREFIX
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win32
# Wine turns the Unix command line and file names into UTF-16 by the locale's
# character set: UTF-8, as the names are on the Unix side.
export LC_ALL=C.UTF-8
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    [ -f "$WINEPREFIX/system.reg" ] || { wineboot -i >/dev/null 2>&1; wineserver -w; }
  ) 9>"$WINEPREFIX.lock"
fi
exec wine "$@"
