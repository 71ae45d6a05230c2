#!/usr/bin/env bash
# Fuzzes the real Yarnel binary (or Yarnel-info, Yarnel-scan or Yarnel-salvage)
# with AFL++,
# built with AddressSanitizer and UndefinedBehaviorSanitizer, seeded from the
# container builder.
#   fuzz/run.sh [SECONDS] [INSTANCES] [PROGRAM]
# Prints what it found and exits non-zero on any crash or hang.
set -euo pipefail
seconds=${1:-60}
instances=${2:-1}
program=${3:-Yarnel}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz >/dev/null
binary=$root/build/fuzz/$program
work=$root/build/fuzz/run-$program
rm -rf "$work"
mkdir -p "$work"
python3 fuzz/seeds.py "$work/seeds" "$program"

export AFL_SKIP_CPUFREQ=1 AFL_NO_UI=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_AFFINITY=1
# Reports end the process without freeing by design, so leaks are not findings.
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=0:symbolize=0
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1

# The program's options in instance i: Yarnel-scan's instances take turns at
# --nested with a block smaller than the inputs, JSON, one-byte blocks, and
# carving, into memory where there is a tmpfs: every carve is flushed to the
# disk, which a busy disk can stall past the time limit. Yarnel-salvage's
# take turns at text and JSON, their stream files (up to 509 a run) there
# too, each instance's of its own.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  carved=$(mktemp -d /dev/shm/yarnel-carved.XXXXXX)
  trap 'rm -rf "$carved"' EXIT
else
  carved=$work/carved
fi
mkdir -p "$carved"
options_of() {
  case $program in
    Yarnel-scan)
      case $(( ($1 - 1) % 4 )) in
        0) echo --nested --block-size=200 ;;
        1) echo --json ;;
        2) echo --nested --block-size=1 ;;
        3) echo --nested --carve "$carved" ;;
      esac ;;
    Yarnel-salvage)
      case $(( ($1 - 1) % 2 )) in
        0) echo --prefix "$carved/s$1" ;;
        1) echo --json --prefix "$carved/s$1" ;;
      esac ;;
  esac
}

# Yarnel writes its stream files beside the input, inside the fuzzer's folder.
pids=()
for i in $(seq 1 "$instances"); do
  if [ "$i" = 1 ]; then role=(-M main); else role=(-S "worker$i"); fi
  read -r -a options <<<"$(options_of "$i")"
  afl-fuzz "${role[@]}" -V "$seconds" -i "$work/seeds" -o "$work/out" -x fuzz/yarnel.dict -t 2000 \
    -- "$binary" "${options[@]}" @@ >"$work/afl-$i.log" 2>&1 &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=$?; done
[ "$status" = 0 ] || { echo "afl-fuzz failed, see $work/afl-*.log"; tail -20 "$work"/afl-1.log; exit 1; }

execs=0
for stats in "$work"/out/*/fuzzer_stats; do
  execs=$((execs + $(awk '$1 == "execs_done" {print $3}' "$stats")))
done
crashes=$(find "$work/out" -path '*/crashes/id:*' | wc -l)
hangs=$(find "$work/out" -path '*/hangs/id:*' | wc -l)
paths=$(find "$work/out" -path '*/queue/id:*' | wc -l)
echo "fuzzed $program ${seconds}s on $instances instance(s): $execs runs, $paths queued inputs, $crashes crashes, $hangs hangs"
for f in $(find "$work/out" \( -path '*/crashes/id:*' -o -path '*/hangs/id:*' \) | head -5); do
  echo "== $f"
  instance=$(basename "$(dirname "$(dirname "$f")")")
  [ "$instance" = main ] && i=1 || i=${instance#worker}
  read -r -a options <<<"$(options_of "$i")"
  (cd "$(mktemp -d)" && cp "$f" input && ASAN_OPTIONS=detect_leaks=0 timeout 10 "$binary" "${options[@]}" input 2>&1 |
    tail -15) || true
done
[ "$crashes" = 0 ] && [ "$hangs" = 0 ]
