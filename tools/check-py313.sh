#!/usr/bin/env bash
# Compiles the module against a CPython 3.13 (pyenv's, when the machine has
# one) and loads, through the package's own importer, the modules that need
# no third-party package. The package module itself needs gRPC, psutil and
# the platform packages, which that interpreter does not have: its import must
# fail with exactly that missing module.
set -euo pipefail
cd "$(dirname "$0")/.."
prefix=$(pyenv prefix 3.13.0 2>/dev/null || true)
[ -n "$prefix" ] || prefix="${PYENV_ROOT:-$HOME/.pyenv}/versions/3.13.0"
py="$prefix/bin/python3.13"
if [ ! -x "$py" ]; then
  echo "check-py313: no CPython 3.13 on this machine; skipped"
  exit 0
fi
mkdir -p build
cmake -S . -B build/py313 -DPython_EXECUTABLE="$py" -DVANTOR_BUILD_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=Release >build/py313.log 2>&1 || { cat build/py313.log; exit 1; }
cmake --build build/py313 -j "$(nproc)" >>build/py313.log 2>&1 || { tail -50 build/py313.log; exit 1; }
cd build/py313
"$py" -I - <<'PYEOF'
import importlib.util
import sys

sys.path.insert(0, ".")
try:
    import vantor_protocol
except ModuleNotFoundError as exc:
    assert exc.name in ("grpc", "psutil"), exc
    print("check-py313: package import stops at the missing", exc.name, "as expected")
else:
    print("check-py313: the package imported")

importer = next(f for f in sys.meta_path if type(f).__name__ == "VantorProtocolImporter")
names = [
    "vantor_protocol.utils",
    "vantor_protocol.utils.constants",
    "vantor_protocol.utils.pid_controller",
    "vantor_protocol.utils.batcher",
    "vantor_protocol.utils.watchdog",
    "vantor_protocol.utils.ffmpeg",
    "vantor_protocol.utils.thread_pool_executor_limited_deque",
]
names += [
    "vantor_protocol.utils.auto_annotation_task",
    "vantor_protocol.utils.auto_annotation_task.logger",
]
for name in names:
    spec = importer.find_spec(name, None)
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    if spec.loader is not None:  # a namespace package has no loader
        spec.loader.exec_module(module)
c = sys.modules["vantor_protocol.utils.constants"]
assert c.REQUEST_STREAM_TOTAL_TIMEOUT == 1845 and c.SINGLE_BUFFER_WAIT_SECONDS == 63
# The task module needs the platform packages, which this interpreter lacks.
spec = importer.find_spec("vantor_protocol.auto_annotation_task", None)
try:
    spec.loader.exec_module(importlib.util.module_from_spec(spec))
except ModuleNotFoundError as exc:
    assert exc.name in ("vantor", "vantor.client", "vantor.client.input", "grpc"), exc
else:
    raise AssertionError("the task module loaded without the platform packages")
import logging
from datetime import timedelta
aat = "vantor_protocol.utils.auto_annotation_task."
records = []
handler = logging.Handler()
handler.emit = lambda record: records.append(record.getMessage())
base = logging.getLogger("py313")
base.addHandler(handler)
base.setLevel(logging.INFO)
sys.modules[aat + "logger"].Logger(base, "ab%cdef-1").info("at %s", "once", frame_time=timedelta(seconds=1.5))
assert records == ["[ab%cde 0:00:01.500000] at once"], records
print("check-py313: built and loaded", len(names), "modules with", sys.version.split()[0])
PYEOF
