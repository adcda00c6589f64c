#!/usr/bin/env bash
# Seconds per frame of the example plume (examples/plume) simulated through
# the headless host's Simulate command, on 1 and on 8 OpenMP threads, with
# each phase's share taken from the run's own timing lines in its log, and
# the peak resident memory of the host process against the bytes of the
# fields the run holds.
#
#   bench/plume_host_run.sh                 # build/, frames 0..48, 1 and 8 threads, 3 runs each
#   NBX_BUILD_DIR=build-bench NBX_BENCH_FRAMES=12 NBX_BENCH_THREADS="2 4" bench/plume_host_run.sh
#   NBX_BENCH_VOXEL=2.5 bench/plume_host_run.sh    # the same scene at half the resolution
#   NBX_BENCH_RUNS=1                        # runs per thread count (each is printed)
#   NBX_BENCH_WAIT_POLICY=active            # how OpenMP threads wait: passive (nbxhost's own
#                                           # choice, the default), active (spin), or default
#                                           # (the OpenMP runtime's own: spin a while, then sleep)
#   NBX_BENCH_LOAD=1                        # under a competing load: four threads of a
#                                           # memory-bound loop (smoke_plume_bench's, from
#                                           # NBX_BENCH_LOAD_PROGRAM, default
#                                           # build-bench/bench/smoke_plume_bench) for the runs
#
# A script rather than a Google Benchmark program: the figures are those of
# a whole host process (plug-in load, scene, thread, frame cache, log), and
# its peak resident memory is only seen from outside it.
#
# What each figure counts:
#   s/frame     mean of the timing lines' "tot" (a frame's sub-steps and its
#               hand-over to the frame cache), frames 1..N (frame 0 is the
#               initial state and has no timing line)
#   wall/frame  the whole process's wall time over the simulated frames
#               (includes start-up, scene load and the last frame writes)
#   shares      each phase's sum over the frames divided by the sum of "tot":
#               obj objects, src emission, sol solids, res domain, beg module
#               steps, cad channel advection, cna channel diffusion, sources
#               and decay, vad velocity advection, vna velocity forces, prj
#               pressure projection, sav frame storage; "rest" is what no
#               phase counts (damping, the sub-step callback)
#   peak RSS    maximum resident set of the host process (GNU time, %M),
#               next to an idle host that only loads the plug-in and opens
#               the scene, so the difference is what the run adds
#   fields      the bytes of the run's state: velocity (3 components) and
#               the simulated scalar channels, one float per cell of the
#               largest domain the run reached (the domain follows the smoke
#               inside the container), with and without the CPU field's row
#               pitch (rows rounded up to 64 floats). The run needs more than
#               its state: work fields of the sub-step (advection, the
#               projection's multigrid levels) and the frames the frame cache
#               holds until it has written them.
#   cores busy  the process's user and system time over its wall time: on a
#               loaded machine the 8 threads may get far less than 8 cores,
#               and the 1-to-8 comparison then says little
# The machine is shared; the load average before and after each run is
# printed, and figures taken under load are slower and noisier.
set -euo pipefail
. "$(dirname "$0")/../scripts/lib/usage.sh"
take_no_arguments plume_host_run.sh "plume_host_run.sh; its settings are environment variables" "$@"
cd "$(dirname "$0")/.."
ROOT=$(pwd)

BUILD_DIR=${NBX_BUILD_DIR:-build}
FRAMES=${NBX_BENCH_FRAMES:-48}
THREADS=${NBX_BENCH_THREADS:-"1 8"}
RUNS=${NBX_BENCH_RUNS:-3}
VOXEL=${NBX_BENCH_VOXEL:-}
WAIT_POLICY=${NBX_BENCH_WAIT_POLICY:-passive}
LOAD=${NBX_BENCH_LOAD:-0}
LOAD_PROGRAM=${NBX_BENCH_LOAD_PROGRAM:-build-bench/bench/smoke_plume_bench}
# The OpenMP runtime's own default: its spin count before sleeping, set
# explicitly so that nbxhost leaves the waiting alone.
case "$WAIT_POLICY" in
  passive|active) WAIT_ENV=(OMP_WAIT_POLICY="$WAIT_POLICY") ;;
  default) WAIT_ENV=(GOMP_SPINCOUNT=300000) ;;
  *) echo "NBX_BENCH_WAIT_POLICY: passive, active or default" >&2; exit 2 ;;
esac
HOST="$ROOT/$BUILD_DIR/platform/host/nbxhost"
PLUGIN="$ROOT/$BUILD_DIR/plugins/Nimbrel_R15/Nimbrel_R15.so"
SCENE="$ROOT/examples/plume/plume.json"
for f in "$HOST" "$PLUGIN"; do
  [ -e "$f" ] || { echo "missing $f: build the nbxhost and Nimbrel_R15 targets first" >&2; exit 2; }
done
[ -x /usr/bin/time ] || { echo "needs GNU time (/usr/bin/time, Debian package time)" >&2; exit 2; }

WORK=$(mktemp -d /tmp/nbx-plume-bench-XXXXXX)
LOAD_PID=
cleanup() {
  [ -n "$LOAD_PID" ] && kill "$LOAD_PID" 2>/dev/null && wait "$LOAD_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
if [ "$LOAD" = 1 ]; then
  [ -x "$LOAD_PROGRAM" ] || { echo "missing $LOAD_PROGRAM: scripts/bench smoke_plume_bench builds it" >&2; exit 2; }
  NBX_COMPETING_LOAD_SECONDS=86400 "$LOAD_PROGRAM" --benchmark_filter=CompetingLoad > /dev/null 2>&1 &
  LOAD_PID=$!
  sleep 2
fi

# A copy of the scene running frames 0..FRAMES in a fresh folder of its own.
scene_copy() {
  local dir="$1"
  mkdir -p "$dir/home"
  sed -e "s/\"max\": {\"frame\": 48}/\"max\": {\"frame\": $FRAMES}/" \
      ${VOXEL:+-e "s/\"1219\": [0-9.]*/\"1219\": $VOXEL/"} "$SCENE" > "$dir/plume.json"
}

# The container's grid from the scene: size (1033) over voxel size (1219).
# The run's domain follows the smoke inside it ("Adapting container" lines
# of the log); the field bytes are counted over the largest domain the run
# reached.
scene_copy "$WORK/scene"
read -r NX NY NZ < <(sed -n 's/.*"1033": \[\([0-9.]*\), \([0-9.]*\), \([0-9.]*\)\].*"1219": \([0-9.]*\).*/\1 \2 \3 \4/p' "$WORK/scene/plume.json" |
  awk '{ printf "%d %d %d\n", $1/$4 + 0.5, $2/$4 + 0.5, $3/$4 + 0.5 }')
# Simulated scalar channels: density (1107) and temperature (1108) are on in
# the scene, fuel (1109) and burn (1110) off.
CHANNELS=$(grep -o '"110[789]": true\|"1110": true' "$SCENE" | wc -l)
FIELDS=$((3 + CHANNELS))

echo "machine: $(nproc) processors, $(free -m | awk '/^Mem:/ {print $2}') MiB; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "scene: examples/plume, container grid ${NX}x${NY}x${NZ} cells, frames 0..$FRAMES"
echo "OpenMP waiting: $WAIT_POLICY (${WAIT_ENV[*]}); competing load: $([ "$LOAD" = 1 ] && echo "4 threads" || echo none)"
echo "state fields: $FIELDS (velocity u v w + $CHANNELS channels), 4 B per cell"

# An idle host: plug-in loaded, scene opened, nothing simulated.
scene_copy "$WORK/idle"
(cd "$WORK/idle" && env HOME="$WORK/idle/home" /usr/bin/time -o "$WORK/idle/time" -f '%M %e' \
  "$HOST" --ui none --plugin "$PLUGIN" open plume.json > /dev/null 2>&1)
read -r IDLE_KIB _ < "$WORK/idle/time"
echo "idle host peak RSS: $IDLE_KIB KiB"

for t in $THREADS; do
 for run in $(seq "$RUNS"); do
  dir="$WORK/t$t-$run"
  scene_copy "$dir"
  before=$(cut -d' ' -f1 /proc/loadavg)
  set +e
  (cd "$dir" && env HOME="$dir/home" OMP_NUM_THREADS="$t" "${WAIT_ENV[@]}" \
     /usr/bin/time -o "$dir/time" -f '%M %e %U %S' \
     "$HOST" --ui none --timeout 7200 --plugin "$PLUGIN" open plume.json command simulate wait > "$dir/out" 2>&1)
  status=$?
  set -e
  after=$(cut -d' ' -f1 /proc/loadavg)
  read -r RSS_KIB WALL USER_S SYS_S < "$dir/time"
  CORES=$(awk -v u="$USER_S" -v s="$SYS_S" -v w="$WALL" 'BEGIN { printf "%.2f", (w > 0 ? (u + s) / w : 0) }')
  LOG=$(sed -n 's/^\[log\] //p' "$dir/out" | head -1)
  if [ "$status" -ne 0 ] || [ -z "$LOG" ] || [ ! -f "$LOG" ]; then
    echo "threads $t: run failed (exit $status)"; tail -20 "$dir/out"; continue
  fi
  # The largest domain: "Adapting container: [min]->[max] = [nx,ny,nz]".
  read -r DX DY DZ < <(sed -n 's/.*Adapting container: .* = \[\([0-9]*\),\([0-9]*\),\([0-9]*\)\].*/\1 \2 \3/p' "$LOG" |
    awk 'BEGIN { best = -1; line = "0 0 0" } { if ($1 * $2 * $3 > best) { best = $1 * $2 * $3; line = $0 } } END { print line }')
  DENSE=$((FIELDS * DX * DY * DZ * 4))
  PITCHED=$((FIELDS * ((DX + 63) / 64 * 64) * DY * DZ * 4))
  # Timing lines: "<frame>F #<steps> obj(s) src(s) ... tot(s) out(s)".
  grep -E ' [0-9]+F #[0-9]+ obj\(' "$LOG" | sed 's/.*\] //' |
    awk -v t="$t" -v wall="$WALL" -v frames="$FRAMES" -v rss="$RSS_KIB" -v idle="$IDLE_KIB" \
        -v dense="$DENSE" -v pitched="$PITCHED" -v before="$before" -v after="$after" \
        -v domain="${DX}x${DY}x${DZ}" -v cpu="$CORES" '
      {
        n++; steps += substr($2, 2)
        for (i = 3; i <= NF; i++) {
          split($i, kv, "[()]"); sum[kv[1]] += kv[2]
          if (n == 1) order[++keys] = kv[1]
        }
      }
      END {
        if (n == 0) { print "threads " t ": no timing lines"; exit }
        printf "threads %d: %d frames, %.2f sub-steps/frame, %.4f s/frame (tot), %.4f s/frame wall, %s cores busy on average; load %s -> %s\n",
               t, n, steps / n, sum["tot"] / n, wall / frames, cpu, before, after
        line = "  shares:"; counted = 0
        for (i = 1; i <= keys; i++) {
          k = order[i]
          if (k == "tot" || k == "out") continue
          line = line sprintf(" %s %.1f%%", k, 100 * sum[k] / sum["tot"]); counted += sum[k]
        }
        print line sprintf(" rest %.1f%%", 100 * (sum["tot"] - counted) / sum["tot"])
        printf "  peak RSS %d KiB (idle host %d KiB, run adds %d KiB); largest domain %s: state fields %.1f KiB dense, %.1f KiB pitched; added RSS / pitched state = %.1f\n",
               rss, idle, rss - idle, domain, dense / 1024, pitched / 1024, (rss - idle) * 1024 / pitched
      }'
 done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
