#!/usr/bin/env bash
# The plume's speed tables: smoke_plume_bench for every size, thread count
# and competing load, each run in a process of its own, then one table per
# load with the sub-step and every phase in seconds and in sweeps of the
# steady-state triad of the same run, and the gains of 8 threads over 1.
#
#   bench/plume_tables.sh                      # build-bench's program, sizes 64 128 256
#   NBX_PLUME_PROGRAM=build/bench/smoke_plume_bench bench/plume_tables.sh
#   NBX_TABLE_SIZES="64 128" NBX_TABLE_LOADS="0 1" bench/plume_tables.sh
#   NBX_TABLE_RUNS=3 bench/plume_tables.sh     # each configuration 3 times,
#                                              # rounds interleaved; the run
#                                              # with the median sub-step
#                                              # goes into the tables
#   NBX_BENCH_WAIT_POLICY=default              # OMP_WAIT_POLICY of the runs:
#                                              # passive (as nbxhost sets it,
#                                              # the default), active, or
#                                              # default (the runtime's own)
#
# Loads: 0 none, 1 four threads of the benchmark program (its own mode), 2
# four processes of their own; each worker sweeps a triad over 192 MiB.
# Frames per run (warm-up + measured): 5 + 30 at 64^3, 5 + 20 at 128^3,
# 3 + 6 at 256^3 (NBX_TABLE_FRAMES_<size>="warmup measured" to change).
# One round of the 18 runs takes about 5 minutes on an idle 8-core machine.
# Raw results (Google Benchmark JSON) stay in NBX_TABLE_OUT (a fresh
# folder under /tmp by default).
set -euo pipefail
. "$(dirname "$0")/../scripts/lib/usage.sh"
take_no_arguments plume_tables.sh "plume_tables.sh; its settings are environment variables" "$@"
cd "$(dirname "$0")/.."

PROGRAM=${NBX_PLUME_PROGRAM:-build-bench/bench/smoke_plume_bench}
SIZES=${NBX_TABLE_SIZES:-64 128 256}
THREADS=${NBX_TABLE_THREADS:-1 8}
LOADS=${NBX_TABLE_LOADS:-0 1 2}
RUNS=${NBX_TABLE_RUNS:-1}
POLICY=${NBX_BENCH_WAIT_POLICY:-passive}
OUT=${NBX_TABLE_OUT:-$(mktemp -d /tmp/plume-tables-XXXXXX)}
mkdir -p "$OUT"

[ -x "$PROGRAM" ] || { echo "missing $PROGRAM: scripts/bench smoke_plume_bench builds it" >&2; exit 2; }

frames_of() {
  local var="NBX_TABLE_FRAMES_$1"
  if [ -n "${!var:-}" ]; then echo "${!var}"; return; fi
  case $1 in
    64) echo "5 30" ;;
    128) echo "5 20" ;;
    *) echo "3 6" ;;
  esac
}

policy_env=()
case $POLICY in
  default) policy_env=(env -u OMP_WAIT_POLICY) ;;
  *) policy_env=(env OMP_WAIT_POLICY="$POLICY") ;;
esac

echo "program $PROGRAM, wait policy $POLICY, results in $OUT" >&2
for run in $(seq 1 "$RUNS"); do
  for n in $SIZES; do
    read -r warmup frames <<< "$(frames_of "$n")"
    for t in $THREADS; do
      for l in $LOADS; do
        file="$OUT/n${n}_t${t}_l${l}_r${run}.json"
        echo "run $run: ${n}^3, $t threads, load $l ($(cut -d' ' -f1-3 /proc/loadavg))" >&2
        "${policy_env[@]}" NBX_PLUME_WARMUP="$warmup" NBX_PLUME_FRAMES="$frames" "$PROGRAM" \
          --benchmark_filter="^BM_SmokePlume/n:$n/threads:$t/load:$l/" \
          --benchmark_format=json --benchmark_out="$file" --benchmark_out_format=json > /dev/null 2>&1 ||
          echo "  failed (see $file)" >&2
      done
    done
  done
done

python3 - "$OUT" <<'EOF'
import glob, json, os, re, statistics, sys

out = sys.argv[1]
runs = {}
for path in sorted(glob.glob(os.path.join(out, "*.json"))):
    m = re.match(r"n(\d+)_t(\d+)_l(\d+)_r(\d+)\.json", os.path.basename(path))
    try:
        data = json.load(open(path))
    except (OSError, ValueError):
        continue
    for b in data.get("benchmarks", []):
        if "s_substep" in b:
            runs.setdefault((int(m[1]), int(m[2]), int(m[3])), []).append(b)

def chosen(key):
    # The run with the median sub-step.
    rs = sorted(runs.get(key, []), key=lambda b: b["s_substep"])
    return rs[(len(rs) - 1) // 2] if rs else None

phases = ["s_substep", "vad", "cad", "prj", "vorticity", "forces", "emission"]
names = {"s_substep": "sub-step", "vad": "vel adv", "cad": "chan adv", "prj": "project",
         "vorticity": "vorticity", "forces": "forces", "emission": "emission"}
loads = {0: "no competing load", 1: "beside four busy threads of the benchmark",
         2: "beside four busy processes"}
sizes = sorted({k[0] for k in runs})
threads = sorted({k[1] for k in runs})

for load in sorted({k[2] for k in runs}):
    print(f"\n== {loads.get(load, load)}: seconds per sub-step (sweeps of the run's steady-state triad)")
    head = f"{'size':>5} {'thr':>3} " + " ".join(f"{names[p]:>17}" for p in phases)
    head += f" {'triad ms':>8} {'cycles':>6} {'load1':>5} {'runs':>4}"
    print(head)
    for n in sizes:
        for t in threads:
            b = chosen((n, t, load))
            if not b:
                continue
            cells = " ".join(f"{b[p]:8.4f} ({b[p + '_sweeps']:6.1f})" for p in phases)
            print(f"{n:>4}³ {t:>3} {cells} {b['triad_ms']:8.3f} {b['prj_cycles']:6.2f}"
                  f" {b['load1']:5.1f} {len(runs[(n, t, load)]):>4}")

if len(threads) >= 2:
    lo, hi = threads[0], threads[-1]
    print(f"\n== {hi} threads against {lo}: how many times as fast (seconds over seconds)")
    print(f"{'size':>5} {'load':>4} " + " ".join(f"{names[p]:>9}" for p in phases))
    for n in sizes:
        for load in sorted({k[2] for k in runs}):
            a, b = chosen((n, lo, load)), chosen((n, hi, load))
            if not a or not b:
                continue
            print(f"{n:>4}³ {load:>4} " + " ".join(
                f"{a[p] / b[p]:9.2f}" if b[p] > 0 else f"{'-':>9}" for p in phases))
EOF
