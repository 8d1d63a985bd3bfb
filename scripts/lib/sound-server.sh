# Sourced by scripts/with-env and scripts/run: a private PulseAudio server with
#   tv_out      null sink, the default sink (what "the computer plays")
#   tv_micfeed  null sink that feeds the virtual microphone
#   tv_mic      the virtual microphone over tv_micfeed's monitor, the default source
# and a silent low-latency stream playing into each null sink, so that a new
# recording gets its first data at once (an idle null sink works in 2 s blocks).
# Everything of the server lives in one folder; nothing else is touched.

TV_SOUND_SERVER_PIDS=()
TV_SOUND_SERVER_PRIVATE=0

# tv_sound_server_start DIR: starts the server with its socket, pid file and log
# under DIR, exports PULSE_SERVER for this shell and its children, and records
# the keep-alive streams' pids in TV_SOUND_SERVER_PIDS. Fails (with the server's
# log on standard error) when the server does not answer.
tv_sound_server_start() {
  local dir=$1 ok=0 s
  mkdir -p "$dir/pulse" "$dir/state"
  chmod 700 "$dir" "$dir/pulse"
  PULSE_RUNTIME_PATH="$dir/pulse" PULSE_STATE_PATH="$dir/state" \
  pulseaudio --daemonize=yes --exit-idle-time=-1 --disallow-exit -n --use-pid-file=yes \
    --log-target=file:"$dir/pulse.log" \
    --load=module-native-protocol-unix \
    --load="module-null-sink sink_name=tv_out rate=48000 channels=2 sink_properties=device.description=TestOutput" \
    --load="module-null-sink sink_name=tv_micfeed rate=48000 channels=1 sink_properties=device.description=TestMicFeed" \
    --load="module-remap-source master=tv_micfeed.monitor source_name=tv_mic channels=1 source_properties=device.description=TestMic" \
    >"$dir/pulse.out" 2>&1
  export PULSE_SERVER="unix:$dir/pulse/native"
  for _ in $(seq 1 200); do pactl info >/dev/null 2>&1 && { ok=1; break; }; sleep 0.05; done
  if [ $ok != 1 ]; then
    echo "sound server: the private sound server did not start" >&2
    cat "$dir/pulse.out" "$dir/pulse.log" >&2 2>/dev/null
    tv_sound_server_stop "$dir"
    return 1
  fi
  pactl set-default-sink tv_out
  pactl set-default-source tv_mic
  TV_SOUND_SERVER_PIDS=()
  for s in tv_out tv_micfeed; do
    pacat --playback --device=$s --latency-msec=20 /dev/zero &
    TV_SOUND_SERVER_PIDS+=($!)
  done
}

# tv_sound_server_stop DIR: stops the keep-alive streams and the server started
# with DIR, by their process ids.
# Safe under errexit (it runs from exit traps, where some of them may be gone).
tv_sound_server_stop() {
  local dir=$1 p pid=
  for p in "${TV_SOUND_SERVER_PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${TV_SOUND_SERVER_PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  TV_SOUND_SERVER_PIDS=()
  # The server daemonises: it is stopped through its pid file.
  if [ -f "$dir/pulse/pid" ]; then pid=$(cat "$dir/pulse/pid" 2>/dev/null || true); fi
  if [ -z "$pid" ]; then return 0; fi
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 1 40); do
    if ! kill -0 "$pid" 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  kill -9 "$pid" 2>/dev/null || true
}

# tv_sound_server_ensure DIR: uses the sound server that answers (a desktop's),
# or else starts the private one under DIR. Says which on standard output;
# TV_SOUND_SERVER_PRIVATE is 1 when the private one was started.
tv_sound_server_ensure() {
  TV_SOUND_SERVER_PRIVATE=0
  if pactl info >/dev/null 2>&1; then
    echo "run: using the sound server that answers ($(pactl info 2>/dev/null | sed -n 's/^Server Name: //p'))"
    return 0
  fi
  tv_sound_server_start "$1" || return 1
  TV_SOUND_SERVER_PRIVATE=1
  echo "run: no sound server answered: started a private one with a virtual output (TestOutput) and microphone (TestMic); it stops when the program ends"
}
