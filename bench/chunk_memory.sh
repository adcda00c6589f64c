#!/usr/bin/env bash
# Peak memory of a farm's chunks against the summary's figure: the 72-frame
# shot (examples/big_plume) simulated through the headless host once
# uninterrupted and once in chunks of a few frames, each chunk a host run of
# its own going on from the restart state the chunk before left (the first
# with "command simulate", the later ones with "command continue", each
# stopped with "command stop" once it has simulated NBX_BENCH_CHUNK frames,
# so it ends in the frame after them and writes its restart state), on each
# thread count, all in one run of this script so that they compare like with
# like.
#
#   bench/chunk_memory.sh                        # build/, voxel size 3, 2 and 4 threads, chunks of 12 frames
#   NBX_BUILD_DIR=build-bench NBX_BENCH_THREADS=8 bench/chunk_memory.sh
#   NBX_BENCH_VOXEL=2.5                          # the shot's voxel size (the scene's own is 2)
#   NBX_BENCH_CHUNK=6                            # frames a chunk waits for before its stop
#   NBX_BENCH_RUNS=3                             # the whole series again, each printed
#
# A script rather than a Google Benchmark program: a chunk is a whole host
# process (plug-in load, scene, state, frames, restart state), and its peak
# resident memory is only seen from outside it.
#
# What each line counts:
#   peak        the host process's peak resident memory (GNU time's %M,
#               KiB), in MB (10^6 bytes) as the summary counts
#   summary     the summary's "peak memory" of the run: the most the run's
#               simulation fields took
#   ratio       peak over summary; the docs' advice for a farm's limit is
#               the summary's figure and a quarter again, plus 100 MB for
#               the host itself (docs/running.md)
#   idle host   the peak of a host that loads the plug-in and opens the
#               scene, simulating nothing: what every chunk takes besides
#               its run
# The machine may be shared: peaks move little with the load on it (the
# times do), but repeat the series (NBX_BENCH_RUNS) before trusting a
# difference of a few MB.
set -euo pipefail
. "$(dirname "$0")/../scripts/lib/usage.sh"
take_no_arguments chunk_memory.sh "chunk_memory.sh; its settings are environment variables" "$@"
cd "$(dirname "$0")/.."
ROOT=$(pwd)

BUILD_DIR=${NBX_BUILD_DIR:-build}
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR=$ROOT/$BUILD_DIR ;; esac
THREADS=${NBX_BENCH_THREADS:-"2 4"}
VOXEL=${NBX_BENCH_VOXEL:-3}
CHUNK=${NBX_BENCH_CHUNK:-12}
RUNS=${NBX_BENCH_RUNS:-1}
HOST="$BUILD_DIR/platform/host/nbxhost"
PLUGIN="$BUILD_DIR/plugins/Nimbrel_R15/Nimbrel_R15.so"
SCENE="$ROOT/examples/big_plume/big_plume.json"
for f in "$HOST" "$PLUGIN"; do
  [ -e "$f" ] || { echo "missing $f: build the nbxhost and Nimbrel_R15 targets first" >&2; exit 2; }
done
[ -x /usr/bin/time ] || { echo "needs GNU time (/usr/bin/time, Debian package time)" >&2; exit 2; }

WORK=$(mktemp -d /tmp/nbx-chunk-bench-XXXXXX)
trap 'rm -rf "$WORK"' EXIT

# A copy of the shot at the voxel size in a fresh folder of its own.
shot() {
  rm -rf "$1"
  mkdir -p "$1/home"
  sed -e "s/\"1219\": [0-9.]*/\"1219\": $VOXEL/" "$SCENE" > "$1/shot.json"
}

# host DIR THREADS STEPS...: one host run in DIR; sets rc, kib (peak RSS),
# summary (the summary's peak memory, "123.45MB"), frames ("0 to 12 of 0 to 72").
host() {
  local dir=$1 threads=$2
  shift 2
  rc=0
  (cd "$dir" && env HOME="$dir/home" OMP_NUM_THREADS="$threads" /usr/bin/time -o "$dir/time" -f '%M' \
     "$HOST" --ui none --plugin "$PLUGIN" "$@" > "$dir/out" 2>&1) || rc=$?
  kib=$(cat "$dir/time" 2>/dev/null || echo 0)
  summary=$(sed -n 's/^\[summary\] peak memory: *\([^ ]*\) .*/\1/p' "$dir/out" | tail -1)
  frames=$(sed -n 's/^\[summary\] [a-z]*: *[0-9]* frames* (\([^)]*\)).*/\1/p' "$dir/out" | tail -1)
}

# line LABEL: the figures of the last host run.
line() {
  awk -v label="$1" -v kib="$kib" -v s="$summary" -v frames="$frames" 'BEGIN {
    v = s + 0; u = substr(s, length(v "") + 1)
    mb = v * (u ~ /^G/ ? 1000 : u ~ /^K/ ? 0.001 : 1)
    peak = kib * 1024 / 1e6
    ratio = mb > 0 ? peak / mb : 0
    printf "  %-8s frames %-20s peak %8.1f MB  summary %8.1f MB  ratio %5.2f\n", label, frames, peak, mb, ratio
  }'
}

echo "machine: $(nproc) processors, $(free -m | awk '/^Mem:/ {print $2}') MiB; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "shot: examples/big_plume at voxel size $VOXEL, frames 0..72; chunks stop after $CHUNK frames (one more finishes)"
shot "$WORK/idle"
host "$WORK/idle" 1 open shot.json
echo "idle host: peak $((kib * 1024 / 1000000)) MB"

for run in $(seq "$RUNS"); do
  for t in $THREADS; do
    echo "threads $t, series $run:"
    shot "$WORK/whole"
    host "$WORK/whole" "$t" open shot.json command simulate wait
    [ "$rc" -eq 0 ] || { echo "  whole run failed (exit $rc)"; tail -5 "$WORK/whole/out"; exit 1; }
    line whole
    shot "$WORK/chunks"
    steps=(command simulate)
    for i in $(seq 100); do
      host "$WORK/chunks" "$t" open shot.json "${steps[@]}" wait-frames "$CHUNK" command stop wait
      [ "$rc" -eq 0 ] || { echo "  chunk $i failed (exit $rc)"; tail -5 "$WORK/chunks/out"; exit 1; }
      line "chunk $i"
      steps=(command continue)
      case "$frames" in *" to 72 of "*) break ;; esac
    done
  done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
