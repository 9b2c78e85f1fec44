#!/usr/bin/env bash
# Runs every test: the C++ unit tests (GoogleTest, through ctest) and pytest.
set -uo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh || exit 1

status=0
echo "== C++ unit tests"
ctest --test-dir build/cmake --output-on-failure --timeout 120 -j "$(nproc)" > build/ctest.log 2>&1 || status=1
grep -E "tests passed|tests failed|\*\*\*|The following tests|^\s+[0-9]+ - " build/ctest.log | tail -n 20

echo "== Python tests"
# Tests run in parallel worker processes (pytest-xdist); every test starts
# its own servers and children, so none depends on another's order.
# VANTOR_TEST_JOBS=N sets the number of workers (0 runs them in this process).
# VANTOR_TEST_TIME_SCALE=F (at least 1; default 1) stretches every time bound
# of the tests by F on a machine too slow or too busy for them.
.venv/bin/python -m pytest -q -n "${VANTOR_TEST_JOBS:-6}" "$@"
rc=$?
# pytest exits 5 when it collected nothing: that is a failure here too.
[ $rc -eq 0 ] || status=1
exit $status
