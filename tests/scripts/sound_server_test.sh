#!/usr/bin/env bash
# The sound server of scripts/run (scripts/lib/sound-server.sh): where no sound
# server answers it starts a private one whose virtual output and microphone the
# program's own device layer sees; where one answers it starts nothing; stopping
# ends everything it started.
#   sound_server_test.sh SOURCE_DIR DEVICE_TEST
# DEVICE_TEST: the device-layer test program, run against the private server.
set -uo pipefail
root=$1 device_test=$2
. "$root/scripts/lib/sound-server.sh"

W=$(mktemp -d "${TMPDIR:-/tmp}/tv-sound-test-XXXXXX")
trap 'tv_sound_server_stop "$W/private"; rm -rf "$W"' EXIT
. "$(dirname "$0")/check.sh"
said() { grep -q -- "$1" "$W/said"; }
answers() { pactl info >/dev/null 2>&1; }
silent() { ! answers; }
default_is() { pactl info 2>/dev/null | grep -q "^Default $1: $2\$"; }
listed() { pactl list short "$1" 2>/dev/null | cut -f2 | grep -qx "$2"; }
dead() { ! kill -0 "$1" 2>/dev/null; }

# No sound server: a fresh runtime folder, no server address, no display to
# read one from, no session bus (where the surrounding test server holds the
# sound server's name), and no server started on demand by the client library.
unset PULSE_SERVER DISPLAY DBUS_SESSION_BUS_ADDRESS
export XDG_RUNTIME_DIR=$W/xdg HOME=$W/home PULSE_CLIENTCONFIG=$W/client.conf
mkdir -p "$XDG_RUNTIME_DIR" "$HOME"; chmod 700 "$XDG_RUNTIME_DIR"
echo "autospawn = no" >"$PULSE_CLIENTCONFIG"
check "no sound server answers at the start" silent

tv_sound_server_ensure "$W/private" >"$W/said"
check "a private sound server is started and said so" said "started a private one"
check "it is marked private" test "$TV_SOUND_SERVER_PRIVATE" = 1
check "it answers" answers
check "its virtual output is the default sink" default_is Sink tv_out
check "its virtual microphone is the default source" default_is Source tv_mic
check "the microphone's feed sink is there" listed sinks tv_micfeed
check "the output's monitor is there" listed sources tv_out.monitor
check "the program's device layer sees the virtual microphone and output" \
  "$device_test" --gtest_filter=PulseInput.DevicesAreTheSourcesWithMonitorsAsOutputOnly
server_pid=$(cat "$W/private/pulse/pid" 2>/dev/null)
check "the private server's pid is known" test -n "$server_pid"
keepalive=("${TV_SOUND_SERVER_PIDS[@]}")
check "two keep-alive streams run" test "${#keepalive[@]}" = 2

# A server answers now: nothing more is started.
tv_sound_server_ensure "$W/second" >"$W/said"
check "an answering server is used and said so" said "using the sound server that answers"
check "nothing else is started" test "$TV_SOUND_SERVER_PRIVATE" = 0 -a ! -e "$W/second"
TV_SOUND_SERVER_PIDS=("${keepalive[@]}")

tv_sound_server_stop "$W/private"
check "the private server is stopped" test -n "$server_pid" -a ! -e "/proc/$server_pid"
for p in "${keepalive[@]}"; do check "keep-alive stream $p is stopped" dead "$p"; done
check "no sound server answers at the end" silent

exit $failed
