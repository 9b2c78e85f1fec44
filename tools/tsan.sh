#!/usr/bin/env bash
# The ThreadSanitizer job: the C++ unit tests built with -fsanitize=thread
# (build/tsan) and run repeatedly; any report fails the job.
#
#   bash tools/tsan.sh [repeat]      (default 10 rounds)
set -uo pipefail
cd "$(dirname "$0")/.."
repeat=${1:-10}
build=build/tsan
mkdir -p build

echo "== ThreadSanitizer build of the C++ unit tests"
cmake -S . -B "$build" -DPython_EXECUTABLE=/usr/bin/python3 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVANTOR_BUILD_TESTS=ON -DVANTOR_SANITIZERS=thread >build/tsan-build.log 2>&1 &&
  cmake --build "$build" --target vantor_core_tests -j "$(nproc)" >>build/tsan-build.log 2>&1 ||
  { tail -50 build/tsan-build.log; exit 1; }

reports=$PWD/build/tsan-reports
rm -rf "$reports"
mkdir -p "$reports"
echo "== C++ unit tests under ThreadSanitizer, $repeat rounds"
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$reports/tsan" \
  "$build/vantor_core_tests" --gtest_repeat="$repeat" --gtest_brief=1 >build/tsan-run.log 2>&1
rc=$?
mapfile -t found < <(find "$reports" -type f | sort)
for f in "${found[@]}"; do
  echo "---- $f"
  head -c 20000 "$f"
done
if [ $rc -ne 0 ] || [ ${#found[@]} -gt 0 ]; then
  tail -40 build/tsan-run.log
  echo "tsan: failed (exit $rc, ${#found[@]} report(s))" >&2
  exit 1
fi
# One summary line per round; the last one stands for them all.
passed=$(grep -c '\[  PASSED  \]' build/tsan-run.log)
grep '\[  PASSED  \]' build/tsan-run.log | tail -1
echo "tsan: $passed of $repeat rounds passed, no reports"
[ "$passed" -eq "$repeat" ]
