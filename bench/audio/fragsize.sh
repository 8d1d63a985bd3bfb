#!/usr/bin/env bash
# What the sound server hands a record stream per fragment size, unpaced and
# paced, with tones playing into both test sources.
#   scripts/with-env bench/audio/fragsize.sh [--build DIR] [tv-fragsize-bench options]
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${TV_BUILD_DIR:-$here/build}
if [ "${1:-}" = --build ]; then build=$2; shift 2; fi
exe=$build/bench/audio/tv-fragsize-bench
[ -x "$exe" ] || { echo "fragsize.sh: $exe not built (cmake --build $build --target tv-fragsize-bench)" >&2; exit 1; }
[ -n "${PULSE_SERVER:-}" ] || { echo "fragsize.sh: no sound server (run under scripts/with-env)" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/tv-fragbench-XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
sox -q -n -r 48000 -c 1 -b 16 -e signed-integer "$work/out.wav" synth 600 sine 1000 vol 0.5
sox -q -n -r 48000 -c 1 -b 16 -e signed-integer "$work/mic.wav" synth 600 sine 440 vol 0.5
paplay --device=tv_out "$work/out.wav" & pids+=($!)
paplay --device=tv_micfeed "$work/mic.wav" & pids+=($!)
sleep 1
"$exe" "$@"
