#!/usr/bin/env bash
# Before/after figures in one run on one machine: the benchmarks of an older tree (the library
# before a round of work, the "before" build) and of this tree's Release build (the "after"),
# run back to back and alternating, each output saved to a folder.
#
# The before tree: a worktree of commit 16b9bca with bench-on-16b9bca.patch (next to this
# script) applied, which ports bench_ui_budget and bench_consumer onto that library unchanged:
#   git worktree add ../kelvane-16b9bca 16b9bca
#   git -C ../kelvane-16b9bca apply "$PWD/bench/compare/bench-on-16b9bca.patch"
#   cmake -S ../kelvane-16b9bca -B ../kelvane-16b9bca/build/release -G Ninja \
#     -DCMAKE_BUILD_TYPE=Release -DKELVANE_BUILD_BENCHMARKS=ON -DKELVANE_BUILD_EXAMPLES=OFF
#   cmake --build ../kelvane-16b9bca/build/release --target bench_ui_budget bench_consumer bench_gtk
# and this tree's build/release with the same three targets.
#
#   bench/compare/bench-before-after.sh [--after=DIR] [--before=DIR] [--out=DIR] [--chain=N]
#                           [--rounds=N] [--only=ui_budget,consumer,gtk] [--timeout=MINUTES]
#
#   --after=DIR    this tree's build dir (default build/release); it must have
#                  bench_ui_budget, bench_consumer and bench_gtk built
#   --before=DIR   the older tree's build dir (default ../kelvane-16b9bca/build/release)
#   --out=DIR      where outputs go (default build/bench-before-after-<UTC time>)
#   --chain=N      links of bench_ui_budget's trigger chain, the same on both sides (default 200).
#                  The before library stacks one screen per alert (about 7 MB each) and draws
#                  them all again at every turn, so its run grows faster than the chain: on the
#                  2-core machine, 200 links took 3 minutes (1.6 GB at the peak), 400 links
#                  8 minutes (3.1 GB), and 1,000 links held 7.6 GB and had not closed their
#                  alerts after 5 minutes.
#   --rounds=N     rounds of the whole set (default 1); the side that goes first alternates
#                  from benchmark to benchmark and from round to round
#   --only=LIST    a subset of ui_budget, consumer, gtk (default all three)
#   --timeout=MIN  a bound per run (default 40 minutes); a run over it is stopped and its
#                  broker with it
#
# The brokers of the two sides listen on different ports (before: 12879 ui_budget, 12876
# consumer; after: 12869, 12866), so that one side's broker still closing (or left by a
# stopped run) does not stand in the other side's way.
set -uo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
AFTER=$ROOT/build/release
BEFORE=$ROOT/../kelvane-16b9bca/build/release
OUT=$ROOT/build/bench-before-after-$(date -u +%Y%m%dT%H%M%SZ)
CHAIN=200
ROUNDS=1
ONLY=ui_budget,consumer,gtk
TIMEOUT_MIN=40
for arg in "$@"; do
  case "$arg" in
    --after=*) AFTER=${arg#*=} ;;
    --before=*) BEFORE=${arg#*=} ;;
    --out=*) OUT=${arg#*=} ;;
    --chain=*) CHAIN=${arg#*=} ;;
    --rounds=*) ROUNDS=${arg#*=} ;;
    --only=*) ONLY=${arg#*=} ;;
    --timeout=*) TIMEOUT_MIN=${arg#*=} ;;
    -h|--help) sed -n '2,/^set -uo/p' "$0" | sed '$d;s/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $arg (see --help)" >&2; exit 2 ;;
  esac
done

declare -A DIR=([before]=$BEFORE [after]=$AFTER)
wanted() { [[ ",$ONLY," == *",$1,"* ]]; }

# Every binary there before anything runs.
for side in before after; do
  for b in ui_budget consumer gtk; do
    wanted "$b" || continue
    if [ ! -x "${DIR[$side]}/bench/bench_$b" ]; then
      echo "missing: ${DIR[$side]}/bench/bench_$b ($side)" >&2
      exit 1
    fi
  done
done
if wanted ui_budget && [ "$CHAIN" != 5000 ] && ! grep -aq -- '--chain=' "$AFTER/bench/bench_ui_budget"; then
  echo "$AFTER/bench/bench_ui_budget does not take --chain=N (an older build of this tree?)" >&2
  echo "build it again, or run with --chain=5000 (impractical for the before side)." >&2
  exit 1
fi

mkdir -p "$OUT"
{
  echo "date: $(date -u +%FT%TZ)"
  echo "host: $(uname -n), $(nproc) CPUs, $(awk '/MemTotal/{print $2/1024/1024 " GiB"}' /proc/meminfo)"
  for side in before after; do
    src=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "${DIR[$side]}/CMakeCache.txt" 2>/dev/null)
    type=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "${DIR[$side]}/CMakeCache.txt" 2>/dev/null)
    rev=$(git -C "$src" log -1 --format='%h %s' 2>/dev/null | cut -c1-100)
    dirty=$(git -C "$src" status --porcelain --untracked-files=no 2>/dev/null | wc -l)
    echo "$side: ${DIR[$side]} ($type), tree $src at $rev, $dirty changed files"
  done
  echo "chain: $CHAIN links; rounds: $ROUNDS; only: $ONLY"
} | tee "$OUT/meta.txt"

# run <side> <bench> <round> <args...>: one run, its stdout, stderr, time and peak memory saved.
# Each run has a temporary folder of its own (on the same file system as /tmp), so that a
# broker a stopped run leaves behind is found there and stopped, and nobody else's is touched.
run() {
  local side=$1 bench=$2 round=$3
  shift 3
  local bin=${DIR[$side]}/bench/bench_$bench name=$OUT/r$round-$bench-$side
  local tmp
  tmp=$(mktemp -d /tmp/kelvane-before-after.XXXXXX)
  echo "$(date -u +%T) $bench $side (round $round): $bin $*" | tee -a "$OUT/meta.txt"
  TMPDIR=$tmp /usr/bin/time -v -o "$name.time" timeout --signal=TERM --kill-after=30 "$((TIMEOUT_MIN * 60))" \
    "$bin" "$@" >"$name.out" 2>"$name.err"
  local rc=$?
  local wall rss
  wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$name.time")
  rss=$(awk '/Maximum resident set size/{printf "%.0f MiB", $NF/1024}' "$name.time")
  echo "$(date -u +%T)   exit $rc, wall $wall, peak resident $rss" | tee -a "$OUT/meta.txt"
  local pidfile
  for pidfile in "$tmp"/*/broker/rabbit.pid; do
    [ -f "$pidfile" ] || continue
    "$HERE/tools/test_broker/kelvane-test-broker.sh" stop "$(dirname "$pidfile")" >/dev/null 2>&1
    echo "  stopped the broker the run left in $(dirname "$pidfile")" | tee -a "$OUT/meta.txt"
  done
  rm -rf "$tmp"
}

args_for() {
  case "$1" in
    ui_budget) echo "--chain=$CHAIN" ;;
    consumer) echo "--benchmark_filter=Consumer --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true" ;;
    gtk) echo "" ;;
  esac
}

turn=0
for round in $(seq 1 "$ROUNDS"); do
  for bench in ui_budget consumer gtk; do
    wanted "$bench" || continue
    if [ $((turn % 2)) -eq 0 ]; then order="before after"; else order="after before"; fi
    turn=$((turn + 1))
    for side in $order; do
      # shellcheck disable=SC2046
      run "$side" "$bench" "$round" $(args_for "$bench")
    done
  done
done

# The figures of each output, one after the other.
{
  for f in "$OUT"/r*-*.out; do
    echo "== $(basename "$f" .out)"
    # (bench_gtk's reporter colours its lines even into a file)
    sed 's/\x1b\[[0-9;]*m//g' "$f" | case "$f" in
      *-ui_budget-*) sed -n '/^\(chain\|inbox\|picture\):/p;/^The SDK on the app/,$p' ;;
      *-consumer-*) grep -E '_(median|stddev) |^backlog|^one 10 s window' ;;
      *-gtk-*) grep -E '^(BM_|card repaint)' ;;
    esac
  done
} > "$OUT/summary.txt"
cat "$OUT/summary.txt"
echo "outputs in $OUT"
