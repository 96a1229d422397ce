#!/usr/bin/env bash
# The smoke runner passes a benchmark only when it ends, succeeds and ends with its ratio line:
# fixture benchmarks that rot in each way must fail, a skip must read as a skip, and a real
# benchmark broken on purpose (its ratio line taken out) must fail where the same copy unbroken
# passes. Usage: smoke_run_test.sh BUILD_DIR
set -euo pipefail
build=$(readlink -f "$1")
here=$(dirname "$(readlink -f "$0")")
repo=$(readlink -f "$here/../..")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failed=0
# expect STATUS TEXT FIXTURE: the runner's exit status and a line its report must hold.
expect() {
  local want=$1 text=$2 bench=$3 status=0
  BENCH_SMOKE_TIMEOUT=${limit:-60} "$here/smoke_run" "$bench" "$build" >"$work/out" 2>"$work/err" ||
    status=$?
  if [ "$status" != "$want" ] || ! grep -q -- "$text" "$work/err"; then
    echo "FAIL: $(basename "$bench"): status $status (want $want), report:" >&2
    cat "$work/err" >&2
    failed=1
  else
    echo "ok: $(basename "$bench"): $(tail -n 1 "$work/err")" >&2
  fi
}

# fixture | runner's status | what its report says
cases=(
  "ratio_line|0|PASS: ratio_line: ratios: wall=0.981 cpu=1.2"
  "no_ratio|1|did not end with its ratio line"
  "ratio_not_last|1|its last line:    median wall"
  "empty_ratio|1|did not end with its ratio line"
  "fails|1|exited with status 3"
  "skipped|77|SKIPPED: needs something this machine lacks"
  "skipped_by_status|77|SKIPPED: qemu-system-x86_64 is not installed"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r fixture want text <<<"$entry"
  expect "$want" "$text" "$here/fixtures/$fixture"
done

# A bench that never ends is stopped at the limit, its children with it.
limit=1 expect 1 "did not end within 1 s" "$here/fixtures/hangs"

# A real benchmark, unbroken and then without its ratio line. It needs zstd and /usr/bin/time.
if command -v zstd >/dev/null && [ -x /usr/bin/time ]; then
  mkdir "$work/bench" "$work/broken"
  cp "$repo/bench/zstd_size_check" "$work/bench/"
  expect 0 "PASS: zstd_size_check: ratios: check_vs_zstd_t=" "$work/bench/zstd_size_check"
  sed "s/ratios: /figures: /" "$repo/bench/zstd_size_check" >"$work/broken/zstd_size_check"
  chmod +x "$work/broken/zstd_size_check"
  cmp -s "$repo/bench/zstd_size_check" "$work/broken/zstd_size_check" &&
    { echo "FAIL: the ratio line could not be taken out of zstd_size_check" >&2; failed=1; }
  expect 1 "did not end with its ratio line" "$work/broken/zstd_size_check"
elif [ $failed = 0 ]; then
  echo "SKIP: the real benchmark's cases need zstd and /usr/bin/time" >&2
  exit 77
fi
exit $failed
