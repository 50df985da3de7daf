#!/bin/sh
# Runs a command under a virtual X display of its own, then stops the display.
#   with_display.sh COMMAND [ARGS...]
# Xvfb picks a free display number itself (-displayfd), so window tests that start at the same
# moment (here or in another build on the machine) never share one server, and the end of one
# never takes the display away from another.
set -eu
dir=$(mktemp -d)
xvfb=
cleanup() {
  if [ -n "$xvfb" ]; then kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
mkfifo "$dir/display"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$dir/display" 2>"$dir/log" &
xvfb=$!
number=
read -r number <"$dir/display" || true
if [ -z "$number" ]; then
  echo "with_display: Xvfb did not start:" >&2
  cat "$dir/log" >&2
  exit 1
fi
export DISPLAY=":$number"
status=0
"$@" || status=$?
exit "$status"
