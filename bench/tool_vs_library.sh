#!/usr/bin/env bash
# naro-track against the library alone on the same recording, in paired runs
# (the library's run, then the tool's, RUNS times; medians and the median of
# the per-pair ratios): wall and CPU time, peak RSS of the tool.
#   bench/tool_vs_library.sh BUILD_DIR RECORDING.wav [TEXT.csv] [RUNS]
# TEXT.csv, when given, holds the same samples as text (read with --csv
# --rate). Settings: pulse channel 0, --max-order 20 --order-resolution 1,
# blocks of 1024, records as .npy.
set -euo pipefail
build=$1 wav=$2 csv=${3:-} runs=${4:-5}
tool=$build/bin/naro-track driver=$build/bench/track_driver
rate=$(python3 -c "import wave,sys; print(wave.open(sys.argv[1]).getframerate())" "$wav" 2>/dev/null || echo 51200)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
settings=(--tach-channel 0 --max-order 20 --order-resolution 1 -q --no-progress)
echo "core: $(lscpu | sed -n 's/^Model name: *//p' | head -1); load before: $(cut -d' ' -f1-3 /proc/loadavg)"
median() { sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
pair() { # kind recording tool-args...
  local kind=$1 rec=$2; shift 2
  cat "$rec" > /dev/null # into the page cache
  : > "$out/$kind"
  for _ in $(seq "$runs"); do
    lib=$("$driver" "$wav" 0 20 1 1024)
    t=$( { /usr/bin/time -f "%e %U %S %M" "$tool" "$rec" "$@" "${settings[@]}" -o "$out/o" > /dev/null; } 2>&1 | tail -1)
    read -r lw lc <<<"$(sed -E 's/library: wall ([0-9.]+) s cpu ([0-9.]+) s.*/\1 \2/' <<<"$lib")"
    read -r tw tu ts rss <<<"$t"
    echo "$lw $lc $tw $(awk -v a="$tu" -v b="$ts" 'BEGIN {print a + b}') $rss" >> "$out/$kind"
  done
  awk -v k="$kind" '{printf "  %s pair: library wall %.3f s cpu %.3f s; tool wall %.3f s cpu %.3f s (%.2fx, %.2fx); RSS %d kB\n", k, $1, $2, $3, $4, $3/$1, $4/$2, $5}' "$out/$kind"
  printf "%s: median ratio tool/library wall %.2fx, cpu %.2fx; median RSS %d kB\n" "$kind" \
    "$(awk '{print $3/$1}' "$out/$kind" | median)" "$(awk '{print $4/$2}' "$out/$kind" | median)" \
    "$(awk '{print $5}' "$out/$kind" | median)"
}
pair wav "$wav"
[ -n "$csv" ] && pair csv "$csv" --csv --rate "$rate"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
