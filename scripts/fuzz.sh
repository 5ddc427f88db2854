#!/usr/bin/env bash
# Builds the fuzz targets with clang (AddressSanitizer, UndefinedBehaviorSanitizer and
# libFuzzer) and runs each one long, starting from its seeds in tests/fuzz/corpus.
#
#   scripts/fuzz.sh [LIMIT] [TARGET...]
#
# LIMIT is the seconds each target runs ("3600", the default) or a number of executions
# ("runs=10000000"). Without targets every fuzz_* target runs. FUZZ_PARALLEL targets run
# at once (default 4); FUZZ_FORK > 1 runs each target as that many libFuzzer processes
# sharing one corpus (-fork=N; the limit is then for the target as a whole, executions
# summed over its processes); FUZZ_BUILD_DIR names the build (default build-fuzz). New inputs
# are kept in <build>/fuzz-corpus/<target>, the output in <build>/fuzz-logs/<target>.log,
# and a crashing input in <build>/fuzz-artifacts/. At the end one line per target:
# executions, seconds, result and corpus size. The exit status is 1 when any target
# failed.
set -euo pipefail
cd "$(dirname "$0")/.."
FUZZ_BUILD=${FUZZ_BUILD_DIR:-build-fuzz}
parallel=${FUZZ_PARALLEL:-4}
fork=${FUZZ_FORK:-1}
case "$fork" in *[!0-9]* | "" | 0) echo "bad FUZZ_FORK: $fork" >&2; exit 2 ;; esac
limit=${1:-3600}
[ $# -gt 0 ] && shift

case "$limit" in
  runs=*[!0-9]* | runs=) echo "bad limit: $limit" >&2; exit 2 ;;
  runs=*) limitArg="-runs=${limit#runs=}" ;;
  *[!0-9]* | "") echo "bad limit: $limit (seconds or runs=N)" >&2; exit 2 ;;
  *) limitArg="-max_total_time=$limit" ;;
esac

CC=clang CXX=clang++ cmake -S . -B "$FUZZ_BUILD" -G Ninja -DZED_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$FUZZ_BUILD" -j "$(nproc)" --target fuzzers >/dev/null

build=$(cd "$FUZZ_BUILD" && pwd)
if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for f in "$build"/bin/fuzz_*; do targets+=("$(basename "$f")"); done
fi
mkdir -p "$build/fuzz-logs" "$build/fuzz-artifacts"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The targets' scratch files live in memory where that is possible.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi

run_one() {
  local name=$1 limitArg=$2 build=$3 source=$4 fork=$5
  local forkArg=()
  [ "$fork" -gt 1 ] && forkArg=("-fork=$fork")
  local corpus="$build/fuzz-corpus/$name" seeds="$source/tests/fuzz/corpus/$name"
  mkdir -p "$corpus"
  [ -d "$seeds" ] || seeds=""
  local start end rc=0
  start=$(date +%s)
  "$build/bin/$name" "$limitArg" "${forkArg[@]}" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=8192 -print_final_stats=1 \
    -artifact_prefix="$build/fuzz-artifacts/$name-" "$corpus" $seeds >"$build/fuzz-logs/$name.log" 2>&1 || rc=$?
  end=$(date +%s)
  echo "$rc $((end - start))" >"$build/fuzz-logs/$name.result"
}
export -f run_one

printf '%s\n' "${targets[@]}" | xargs -P "$parallel" -I{} bash -c 'run_one "$@"' _ {} "$limitArg" "$build" "$PWD" "$fork"

failed=0
printf '%-24s %14s %9s %-8s %s\n' target executions seconds result corpus
for name in "${targets[@]}"; do
  read -r rc seconds <"$build/fuzz-logs/$name.result"
  if [ "$fork" -gt 1 ]; then
    # A forked run's last "#N:" line counts all its processes (the statistics lines in
    # its log are those of a single process that stopped).
    execs=$(sed -n 's/^#\([0-9][0-9]*\): .*/\1/p' "$build/fuzz-logs/$name.log" | tail -1)
  else
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/fuzz-logs/$name.log" | tail -1)
  fi
  result=ok
  if [ "$rc" != 0 ] || grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:' "$build/fuzz-logs/$name.log"; then
    result=FAILED
    failed=1
  fi
  # The corpus the run ended with (seeds and new inputs): entries/bytes (a forked run
  # gives the entries only).
  corpus=$(grep -oE 'corp: [0-9]+(/[0-9]+[a-zA-Z]*)?' "$build/fuzz-logs/$name.log" | tail -1 | cut -d' ' -f2)
  printf '%-24s %14s %9s %-8s %s\n' "$name" "${execs:-?}" "$seconds" "$result" "${corpus:-?}"
done
exit $failed
