#!/usr/bin/env bash
# naro-track against the library alone on the same recording, in paired runs.
#   bench/tool_vs_library.sh BUILD_DIR [RUNS] [--rss]
# BUILD_DIR is an optimised tree configured with -DNARO_BUILD_BENCH=ON
# (naro-track and bench/track_driver built). The recording, written once by
# bench/tool_recording.py into $NARO_BENCH_DIR (default /tmp/naro-tool-bench):
# a run-up of 16 channels at 51.2 kHz, 60 s, pulse channel 0, as a 16-bit WAV
# and as text with the same samples. Settings: pulse channel 0, --max-order 20
# --order-resolution 1, blocks of 1024, records as .npy.
# Each pair runs the library (bench/track_driver: the session's calls timed,
# the recording read before the clock starts) and the tool (the whole
# process: reading, pulses, tracking, outputs), the order swapped every other
# pair; printed are the ratios tool / library of wall and CPU time (median,
# min, max over the pairs), the parse rate of the text (the tool refused
# right after parsing it, so that only the parse is timed), and with --rss the
# peak RSS of a 10-minute recording against the 1-minute one.
set -euo pipefail
build=$1 runs=${2:-5} rss=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
tool=${NARO_TRACK:-$build/bin/naro-track} driver=$build/bench/track_driver # NARO_TRACK: another build of the tool
dir=${NARO_BENCH_DIR:-/tmp/naro-tool-bench}
mkdir -p "$dir"
wav=$dir/run-up-16ch-60s.wav csv=$dir/run-up-16ch-60s.csv
[ -s "$csv" ] || /usr/bin/python3 "$here/tool_recording.py" "$wav" --csv "$csv"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
settings=(--tach-channel 0 --max-order 20 --order-resolution 1 -q --no-progress)
echo "core: $(lscpu | sed -n 's/^Model name: *//p' | head -1), $(nproc) cores; load before: $(cut -d' ' -f1-3 /proc/loadavg)"

stats() { # column of numbers -> "median M (min A, max B)"
  sort -g | awk '{a[NR]=$1} END {m = NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2;
                 printf "median %.2f (min %.2f, max %.2f)", m, a[1], a[NR]}'
}
run_tool() { # output-name recording args... -> "wall cpu rss_kB"
  local name=$1; shift
  { /usr/bin/time -f "%e %U %S %M" "$tool" "$@" "${settings[@]}" -o "$out/$name" > /dev/null; } 2>&1 |
    tail -1 | awk '{print $1, $2 + $3, $4}'
}
run_library() { # -> "wall cpu"
  "$driver" "$wav" 0 20 1 1024 | sed -E 's/library: wall ([0-9.]+) s cpu ([0-9.]+) s.*/\1 \2/'
}
pair() { # kind tool-args...
  local kind=$1; shift
  cat "$wav" "$csv" > /dev/null # into the page cache
  : > "$out/$kind.pairs"
  for i in $(seq "$runs"); do
    if [ $((i % 2)) = 1 ]; then lib=$(run_library); t=$(run_tool "$kind" "$@");
    else t=$(run_tool "$kind" "$@"); lib=$(run_library); fi
    echo "$lib $t" >> "$out/$kind.pairs"
  done
  awk -v k="$kind" '{printf "  %s pair: library wall %.3f s cpu %.3f s; tool wall %.3f s cpu %.3f s; RSS %d kB\n",
                     k, $1, $2, $3, $4, $5}' "$out/$kind.pairs"
  echo "$kind: tool / library wall $(awk '{print $3/$1}' "$out/$kind.pairs" | stats)," \
       "cpu $(awk '{print $4/$2}' "$out/$kind.pairs" | stats)"
}
pair wav "$wav"
pair csv "$csv" --csv --rate 51200
cmp -s "$out/wav.npy" "$out/csv.npy" && echo "records from the WAV and from the text: identical" ||
  echo "records from the WAV and from the text: DIFFER"

# The parse alone: pulse channel 99 is refused once the text is read.
bytes=$(stat -L -c %s "$csv")
values=$(( ($(stat -L -c %s "$wav") - 44) / 2 )) # 16-bit samples after the 44-byte header
: > "$out/parse"
for _ in $(seq "$runs"); do
  /usr/bin/time -o "$out/time" -f "%e %U %S" "$tool" "$csv" --csv --rate 51200 --tach-channel 99 -q > /dev/null 2>&1 || true
  tail -1 "$out/time" | awk '{print $1, $2 + $3}' >> "$out/parse"
done
awk -v b="$bytes" -v n="$values" '{print b / 1e6 / $1, n / $1, b / 1e6 / $2}' "$out/parse" > "$out/rates"
echo "text parse ($((bytes / 1000000)) MB, $values values): $(cut -d' ' -f1 "$out/rates" | stats) MB/s wall," \
     "$(cut -d' ' -f2 "$out/rates" | awk '{print $1 / 1e6}' | stats) M values/s wall," \
     "$(cut -d' ' -f3 "$out/rates" | stats) MB/s of CPU time"

if [ "$rss" = --rss ]; then
  long=$dir/run-up-16ch-600s.wav
  [ -s "$long" ] || /usr/bin/python3 "$here/tool_recording.py" "$long" --seconds 600
  cat "$long" > /dev/null
  short_rss=$(run_tool rss60 "$wav" | cut -d' ' -f3)
  long_rss=$(run_tool rss600 "$long" | cut -d' ' -f3)
  echo "peak RSS: 60 s $short_rss kB, 600 s $long_rss kB ($(awk -v a="$long_rss" -v b="$short_rss" 'BEGIN {printf "%.2f", a / b}')x)"
fi
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
