#!/usr/bin/env bash
# Prepares this checkout for the demo and the tests: the Debian packages (when
# any is missing and we may install them), a virtual environment over
# Debian's Python, the platform stand-ins and the package itself. One CMake
# build tree (build/cmake) serves the installed module and the C++ tests.
set -euo pipefail
cd "$(dirname "$0")/.."

# One line per step: a fresh run spends a minute or two in the build.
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
step "build (CMake, build/cmake) and install vantor_protocol"
"${pip[@]}" .
# The C++ unit tests share the build tree the wheel came from.
step "C++ unit tests (build/cmake)"
cmake --build build/cmake -j "$(nproc)" >/dev/null
step "done"
