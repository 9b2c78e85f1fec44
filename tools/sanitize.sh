#!/usr/bin/env bash
# The sanitizer job: a second build of the extension and of the C++ unit
# tests with AddressSanitizer and UndefinedBehaviorSanitizer (build/asan),
# then ctest and the whole pytest suite against it, with the ASan runtime
# preloaded into every Python process. Reports of every process, children
# included, go to files under build/asan-reports; any report fails the job.
# (UBSan reports of the C++ unit test program itself land in its ctest
# output instead, and halting on them fails that test.)
#
#   bash tools/sanitize.sh [pytest args]     (set SANITIZE_JOBS=N for pytest workers)
set -uo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh || exit 1
source tools/build-progress.sh

root=$PWD
build=build/asan
reports=$root/build/asan-reports
jobs=${SANITIZE_JOBS:-6}

echo "== Sanitizer build (address, undefined, float-cast-overflow; no LTO; log: build/asan-build.log)"
cmake -S . -B "$build" -DPython_EXECUTABLE=/usr/bin/python3 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF \
  -DVANTOR_BUILD_TESTS=ON \
  -DVANTOR_SANITIZERS=address,undefined,float-cast-overflow >build/asan-build.log 2>&1 &&
  build_with_progress "   " build/asan-build.log cmake --build "$build" -j "$(nproc)" ||
  { tail -50 build/asan-build.log; exit 1; }
module=$(ls "$build"/vantor_protocol*.so)

rm -rf "$reports"
mkdir -p "$reports"
# Leaks are not looked for: the interpreter keeps much alive until exit on
# purpose. Every report is written to a file named after its process.
export ASAN_OPTIONS="detect_leaks=0:log_path=$reports/asan:strict_string_checks=1"
export ASAN_OPTIONS="$ASAN_OPTIONS:detect_stack_use_after_return=0:check_initialization_order=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"
export UBSAN_OPTIONS="$UBSAN_OPTIONS:suppressions=$root/tools/sanitizers/ubsan.supp"

# Everything runs several times slower under the sanitizers: the tests' time
# bounds (the waits for what should come soon, a child's whole run, each
# test's time limit) stretch by this factor (tests/testlib/timescale.py).
export VANTOR_TEST_TIME_SCALE=${VANTOR_TEST_TIME_SCALE:-3}

status=0
echo "== C++ unit tests (sanitized)"
ctest --test-dir "$build" --output-on-failure --timeout 300 -j "$(nproc)" >build/asan-ctest.log 2>&1 ||
  status=1
grep -E "tests passed|tests failed|\*\*\*|The following tests|^\s+[0-9]+ - " build/asan-ctest.log | tail -n 20

echo "== Python tests (sanitized module, ASan runtime preloaded)"
# Python objects come from the C allocator, so that ASan sees their misuse
# too; the sanitized module is found before the installed one.
# libstdc++ is preloaded with it: ASan finds the functions it wraps (such as
# __cxa_throw) when it starts, and Python itself does not link libstdc++.
preload="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
env LD_PRELOAD="$preload" PYTHONMALLOC=malloc PYTHONPATH="$root/$build${PYTHONPATH:+:$PYTHONPATH}" \
  .venv/bin/python -c "import vantor_protocol, sys; assert vantor_protocol.__file__ == sys.argv[1], \
vantor_protocol.__file__" "$root/$module" || { echo "sanitize: the sanitized module is not the one loaded"; exit 1; }
env LD_PRELOAD="$preload" PYTHONMALLOC=malloc PYTHONPATH="$root/$build${PYTHONPATH:+:$PYTHONPATH}" \
  .venv/bin/python -m pytest -q -n "$jobs" "$@" || status=1

echo "== Sanitizer reports"
mapfile -t found < <(find "$reports" -type f | sort)
if [ ${#found[@]} -gt 0 ]; then
  for f in "${found[@]}"; do
    echo "---- $f"
    head -c 20000 "$f"
  done
  echo "sanitize: ${#found[@]} report(s) above" >&2
  status=1
else
  echo "sanitize: no reports"
fi
exit $status
