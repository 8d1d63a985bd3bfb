#!/usr/bin/env bash
# Two-track recording, ours against ffmpeg, on the test sound server.
#   scripts/with-env bench/recording/run.sh [--seconds N] [--build DIR]
# A 1 kHz tone plays into tv_out (system audio) and a 440 Hz tone into
# tv_micfeed (the virtual microphone tv_mic) for the whole run. Then, one after
# the other, for N seconds each (default 60):
#   ours      tv-record-bench: system audio and microphone through the product's
#             capture roads in one process, both files probed
#   ffmpeg-1  one ffmpeg process, two pulse inputs, two Opus/WebM outputs
#   ffmpeg-2  two ffmpeg processes at the same time, one per track (CPU and
#             peak RSS summed)
# Each side's user+sys CPU time and peak RSS come from /usr/bin/time. Every
# artifact must be mono Opus 48 kHz in WebM, last about N seconds and hold its
# tone, or the run fails.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
seconds=60
build=$here/build-recbench
while (($#)); do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    *) echo "usage: $0 [--seconds N] [--build DIR]" >&2; exit 2 ;;
  esac
done
[[ $seconds =~ ^[0-9]+$ ]] && ((seconds > 0)) || { echo "run.sh: --seconds takes a whole positive number" >&2; exit 2; }
[ -n "${PULSE_SERVER:-}" ] || { echo "run.sh: no sound server (run under scripts/with-env)" >&2; exit 1; }
exe=$build/bench/recording/tv-record-bench
[ -x "$exe" ] || { echo "run.sh: $exe not built (cmake --build $build --target tv-record-bench)" >&2; exit 1; }
for t in /usr/bin/time ffmpeg ffprobe sox paplay; do
  command -v "$t" >/dev/null || { echo "run.sh: $t is missing (scripts/setup)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tv-recbench-XXXXXX")
tone_pids=()
cleanup() {
  for p in "${tone_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${tone_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Tones long enough for all three runs.
total=$((seconds * 3 + 60))
sox -q -n -r 48000 -c 1 -b 16 -e signed-integer "$work/out-tone.wav" synth "$total" sine 1000 vol 0.5
sox -q -n -r 48000 -c 1 -b 16 -e signed-integer "$work/mic-tone.wav" synth "$total" sine 440 vol 0.5
paplay --device=tv_out "$work/out-tone.wav" & tone_pids+=($!)
paplay --device=tv_micfeed "$work/mic-tone.wav" & tone_pids+=($!)
sleep 1

# measure LABEL CMD...: runs CMD, leaves "user sys maxrss_kb wall voluntary_switches
# involuntary_switches" in $work/LABEL.time.
measure() {
  local label=$1; shift
  /usr/bin/time -f '%U %S %M %e %w %c' -o "$work/$label.time" "$@"
}

opus_out=(-c:a libopus -b:a 64k -ac 1 -ar 48000 -t "$seconds")
pulse_in() { echo -f pulse -sample_rate 48000 -channels 1 -i "$1"; }

echo "recording ${seconds} s: ours" >&2
mkdir -m 700 "$work/ours"
TMPDIR=$work/ours measure ours "$exe" --seconds "$seconds" >"$work/ours.out"
ours_sys=$(awk '$1=="artifact" && $2=="system" {print $3}' "$work/ours.out")
ours_mic=$(awk '$1=="artifact" && $2=="mic" {print $3}' "$work/ours.out")
[ -n "$ours_sys" ] && [ -n "$ours_mic" ] || { echo "run.sh: our artifacts are missing" >&2; cat "$work/ours.out" >&2; exit 1; }

echo "recording ${seconds} s: ffmpeg, one process with two inputs" >&2
# shellcheck disable=SC2046
measure ffmpeg1 ffmpeg -nostdin -hide_banner -loglevel error \
  $(pulse_in tv_out.monitor) $(pulse_in tv_mic) \
  -map 0:a "${opus_out[@]}" "$work/ff1-system.webm" \
  -map 1:a "${opus_out[@]}" "$work/ff1-mic.webm"

echo "recording ${seconds} s: ffmpeg, two processes" >&2
# shellcheck disable=SC2046
measure ffmpeg2a ffmpeg -nostdin -hide_banner -loglevel error $(pulse_in tv_out.monitor) \
  "${opus_out[@]}" "$work/ff2-system.webm" &
pa=$!
# shellcheck disable=SC2046
measure ffmpeg2b ffmpeg -nostdin -hide_banner -loglevel error $(pulse_in tv_mic) \
  "${opus_out[@]}" "$work/ff2-mic.webm" &
pb=$!
wait "$pa"
wait "$pb"

# Every artifact: mono Opus 48 kHz, about N seconds, holding its tone.
check() {
  local file=$1 freq=$2 info dur mean
  info=$(ffprobe -v error -select_streams a:0 -show_entries stream=codec_name,sample_rate,channels \
    -show_entries format=format_name,duration -of default=nw=1 "$file")
  grep -qx 'codec_name=opus' <<<"$info" && grep -qx 'sample_rate=48000' <<<"$info" &&
    grep -qx 'channels=1' <<<"$info" && grep -q '^format_name=.*webm' <<<"$info" ||
    { echo "run.sh: $file is not mono Opus 48 kHz in WebM: $info" >&2; return 1; }
  dur=$(sed -n 's/^duration=//p' <<<"$info")
  awk -v d="$dur" -v s="$seconds" 'BEGIN { exit !(d >= s * 0.95 && d <= s + 5) }' ||
    { echo "run.sh: $file lasts $dur s, not about $seconds s" >&2; return 1; }
  # The tone, not silence: level of the file through a band-pass at its frequency.
  mean=$(ffmpeg -nostdin -v info -i "$file" -af "bandpass=f=$freq:width_type=q:w=5,volumedetect" -f null - 2>&1 |
    sed -n 's/.*mean_volume: \(-\?[0-9.]*\) dB.*/\1/p')
  awk -v m="$mean" 'BEGIN { exit !(m != "" && m > -20) }' ||
    { echo "run.sh: $file does not hold its ${freq} Hz tone (mean ${mean} dB)" >&2; return 1; }
  printf '  %-20s %6.2f s  tone %s Hz at %s dB\n' "$(basename "$file")" "$dur" "$freq" "$mean"
}
echo "artifacts:"
check "$ours_sys" 1000
check "$ours_mic" 440
check "$work/ff1-system.webm" 1000
check "$work/ff1-mic.webm" 440
check "$work/ff2-system.webm" 1000
check "$work/ff2-mic.webm" 440
awk '$1=="artifact" {printf "  our probe: %s %.2f s valid\n", $2, $4}' "$work/ours.out"
awk '$1=="messages"' "$work/ours.out" | sed 's/^/  /'

read -r o_u o_s o_m o_w o_v o_i <"$work/ours.time"
read -r f_u f_s f_m f_w f_v f_i <"$work/ffmpeg1.time"
read -r a_u a_s a_m a_w a_v a_i <"$work/ffmpeg2a.time"
read -r b_u b_s b_m b_w b_v b_i <"$work/ffmpeg2b.time"
read -r _ s_u s_s s_m < <(awk '$1=="self"' "$work/ours.out")
awk -v n="$seconds" \
  -v ou="$o_u" -v os="$o_s" -v om="$o_m" -v ow="$o_w" -v ov="$o_v" -v oi="$o_i" \
  -v su="$s_u" -v ss="$s_s" -v sm="$s_m" \
  -v fu="$f_u" -v fs="$f_s" -v fm="$f_m" -v fw="$f_w" -v fv="$f_v" -v fi="$f_i" \
  -v au="$a_u" -v as="$a_s" -v am="$a_m" -v aw="$a_w" -v av="$a_v" -v ai="$a_i" \
  -v bu="$b_u" -v bs="$b_s" -v bm="$b_m" -v bw="$b_w" -v bv="$b_v" -v bi="$b_i" 'BEGIN {
  printf "\ntwo tracks, %d s each, mono Opus 64 kbit/s 48 kHz WebM\n", n
  printf "| %-40s | %7s | %7s | %7s | %9s | %6s | %8s | %8s |\n", "side", "user s", "sys s", "CPU s", "peak RSS", "wall s", "vol. cs", "invol. cs"
  printf "|%s|%s|%s|%s|%s|%s|%s|%s|\n", "------------------------------------------", "---------", "---------", "---------", "-----------", "--------", "----------", "-----------"
  row("ours (one process)", ou, os, om, ow, ov, oi)
  row("ours, in-process at stop (no probe)", su, ss, sm, "", "", "")
  row("ffmpeg, one process, two inputs", fu, fs, fm, fw, fv, fi)
  row("ffmpeg, two processes (sum)", au + bu, as + bs, am + bm, (aw > bw ? aw : bw), av + bv, ai + bi)
  printf "\nratios ours/ffmpeg (below 1: ours uses less)\n"
  printf "  vs one ffmpeg process:   CPU %.2f   peak RSS %.2f\n", (ou + os) / (fu + fs), om / fm
  printf "  vs two ffmpeg processes: CPU %.2f   peak RSS %.2f\n", (ou + os) / (au + as + bu + bs), om / (am + bm)
}
function row(name, u, s, m, w, v, i) {
  printf "| %-40s | %7.2f | %7.2f | %7.2f | %6.1f MB | %6s | %8s | %9s |\n", name, u, s, u + s, m / 1024, w, v, i
}'
