#!/usr/bin/env bash
# Compiles the module against a CPython 3.13 (pyenv's, when the machine has
# one) and imports the modules that need no third-party package.
set -euo pipefail
cd "$(dirname "$0")/.."
prefix=$(pyenv prefix 3.13.0 2>/dev/null || true)
py="$prefix/bin/python3.13"
if [ -z "$prefix" ] || [ ! -x "$py" ]; then
  echo "check-py313: no CPython 3.13 on this machine; skipped"
  exit 0
fi
cmake -S . -B build/py313 -DPython_EXECUTABLE="$py" -DVANTOR_BUILD_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=Release >build/py313.log 2>&1 || { cat build/py313.log; exit 1; }
cmake --build build/py313 -j "$(nproc)" >>build/py313.log 2>&1 || { tail -50 build/py313.log; exit 1; }
cd build/py313
PYTHONPATH=. "$py" -I -c '
import sys
sys.path.insert(0, ".")
import vantor_protocol.utils.constants as c
assert c.REQUEST_STREAM_TOTAL_TIMEOUT == 1845 and c.SINGLE_BUFFER_WAIT_SECONDS == 63
import vantor_protocol.utils.auto_annotation_task
print("check-py313: built and imported with", sys.version.split()[0])
'
