#!/usr/bin/env bash
# Prepares this checkout for the demo and the tests: the Debian packages (when
# any is missing and we may install them), a virtual environment over
# Debian's Python, the platform stand-ins and the package itself. One CMake
# build tree (build/cmake) serves the installed module and the C++ tests.
set -euo pipefail
cd "$(dirname "$0")/.."

# One line per step, and the progress of the build (a fresh one takes a
# minute or two, many more on a busy machine).
step() { echo "setup: $*"; }

step "Debian packages (tools/packages.txt)"
mapfile -t packages < <(grep -v '^#' tools/packages.txt | grep -v '^$')
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ]; then
    echo "setup: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq "${missing[@]}" >/dev/null
  else
    echo "setup: missing Debian packages: ${missing[*]} (run as root or install them)" >&2
    exit 1
  fi
fi

if [ ! -x .venv/bin/python ]; then
  step "virtual environment .venv (over /usr/bin/python3, with its site packages)"
  /usr/bin/python3 -m venv --system-site-packages .venv
else
  step "virtual environment .venv (present)"
fi

export VANTOR_CMAKE_BUILD_DIR="$PWD/build/cmake"
export VANTOR_CMAKE_BUILD_TYPE=RelWithDebInfo
export VANTOR_BUILD_TESTS=ON
pip=(.venv/bin/python -m pip install --quiet --no-index --no-build-isolation --disable-pip-version-check)
step "platform stand-ins (./standins: vantor, vantor_grpc, vantor_local_api)"
"${pip[@]}" ./standins

# The build runs here rather than inside pip, which would hide it: a fresh
# build takes minutes on a busy machine. Its whole output goes to the log and
# the screen gets its progress (tools/build-progress.sh); the configuration is
# the one setup.py makes, so that pip's own build then finds nothing to do.
source tools/build-progress.sh
log=build/setup-build.log
mkdir -p build
: >"$log"
fail() {
  tail -n 60 "$log" >&2
  echo "setup: $1 failed; the whole output is in $log" >&2
  exit 1
}
python=$(.venv/bin/python -c 'import sys; print(sys.executable)')
step "configure (CMake, build/cmake)"
cmake -S . -B build/cmake "-DPython_EXECUTABLE=$python" "-DCMAKE_BUILD_TYPE=$VANTOR_CMAKE_BUILD_TYPE" \
  "-DVANTOR_BUILD_TESTS=$VANTOR_BUILD_TESTS" >>"$log" 2>&1 || fail "configure"
step "build (vantor_protocol and the C++ unit tests; log: $log)"
build_with_progress "setup:   " "$log" cmake --build build/cmake -j "$(nproc)" || fail "build"
step "install vantor_protocol (.venv)"
"${pip[@]}" . >>"$log" 2>&1 || fail "install"
step "done"
