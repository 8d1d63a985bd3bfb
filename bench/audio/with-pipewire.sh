#!/usr/bin/env bash
# Runs a command against a private PipeWire sound server (pipewire, wireplumber,
# pipewire-pulse on a session bus of their own) with the same test sinks as
# scripts/with-env's PulseAudio: tv_out, tv_micfeed and the virtual microphone
# tv_mic, each null sink kept busy by a silent 20 ms stream. For comparing what
# the two servers deliver:
#   bench/audio/with-pipewire.sh bench/audio/fragsize.sh [options]
# Needs the Debian packages pipewire, pipewire-pulse and wireplumber.
set -uo pipefail
for t in pipewire wireplumber pipewire-pulse pactl pacat dbus-run-session; do
  command -v "$t" >/dev/null || { echo "with-pipewire.sh: $t is missing" >&2; exit 1; }
done
W=$(mktemp -d "${TMPDIR:-/tmp}/tv-pw-XXXXXX")
trap 'rm -rf "$W"' EXIT
export W XDG_RUNTIME_DIR=$W/xdg HOME=$W/home XDG_CONFIG_HOME=$W/home/.config XDG_STATE_HOME=$W/home/.local/state
mkdir -p "$XDG_RUNTIME_DIR" "$HOME"
chmod 700 "$XDG_RUNTIME_DIR"

# Inside the session bus: the servers, the sinks, the command; everything started
# here is stopped by process id when the command ends.
inner() {
  local pids=() rc ok=0
  pipewire >"$W/pipewire.log" 2>&1 & pids+=($!)
  sleep 0.5
  wireplumber >"$W/wireplumber.log" 2>&1 & pids+=($!)
  pipewire-pulse >"$W/pipewire-pulse.log" 2>&1 & pids+=($!)
  export PULSE_SERVER=unix:$XDG_RUNTIME_DIR/pulse/native
  for _ in $(seq 1 100); do pactl info >/dev/null 2>&1 && { ok=1; break; }; sleep 0.1; done
  if [ $ok = 1 ]; then
    pactl load-module module-null-sink sink_name=tv_out rate=48000 channels=2 sink_properties=device.description=TestOutput >/dev/null
    pactl load-module module-null-sink sink_name=tv_micfeed rate=48000 channels=1 sink_properties=device.description=TestMicFeed >/dev/null
    pactl load-module module-remap-source master=tv_micfeed.monitor source_name=tv_mic channels=1 source_properties=device.description=TestMic >/dev/null
    pactl set-default-sink tv_out
    pactl set-default-source tv_mic
    for s in tv_out tv_micfeed; do
      pacat --playback --device=$s --latency-msec=20 /dev/zero & pids+=($!)
    done
    sleep 1
    "$@"
    rc=$?
  else
    echo "with-pipewire.sh: the server did not answer" >&2
    cat "$W"/*.log >&2
    rc=1
  fi
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[$i]}" 2>/dev/null; done
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do wait "${pids[$i]}" 2>/dev/null; done
  return $rc
}
export -f inner
dbus-run-session -- bash -c 'inner "$@"' _ "$@"
