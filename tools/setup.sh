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

# The build runs here rather than inside pip, which would hide it: a fresh
# build takes minutes on a busy machine. Its whole output goes to the log; the
# screen gets CMake's progress every 5 % (every link, and a line after 30 s
# of silence), so that CI's log stays short. The configuration is the one
# setup.py makes, so that pip's own build then finds nothing to do.
log=build/setup-build.log
mkdir -p build
: >"$log"
fail() {
  tail -n 60 "$log" >&2
  echo "setup: $1 failed; the whole output is in $log" >&2
  exit 1
}
# Reads the build's output on stdin and prints its progress compactly.
progress() {
  local began=$SECONDS said=$SECONDS last=-100 built=0 line pct what
  while :; do
    if IFS= read -r -t 30 line; then
      [[ $line =~ ^\[\ *([0-9]+)%\]\ (Building|Linking)\ CXX\ [a-z\ ]*\ (.*)$ ]] || continue
      pct=${BASH_REMATCH[1]} what=${BASH_REMATCH[3]}
      what=${what#CMakeFiles/*.dir/}
      if [ "${BASH_REMATCH[2]}" = Building ]; then
        built=$((built + 1))
        ((pct >= last + 5 || SECONDS - said >= 30)) || continue
      fi
      last=$pct said=$SECONDS
      echo "setup:   [${pct}%] ${what%.o}"
    elif (($? > 128)); then
      echo "setup:   ... still building ($((SECONDS - began)) s)"
      said=$SECONDS
    else
      break
    fi
  done
  if ((built == 0)); then
    echo "setup:   up to date"
  else
    echo "setup:   $built file(s) compiled in $((SECONDS - began)) s"
  fi
}
python=$(.venv/bin/python -c 'import sys; print(sys.executable)')
step "configure (CMake, build/cmake)"
cmake -S . -B build/cmake "-DPython_EXECUTABLE=$python" "-DCMAKE_BUILD_TYPE=$VANTOR_CMAKE_BUILD_TYPE" \
  "-DVANTOR_BUILD_TESTS=$VANTOR_BUILD_TESTS" >>"$log" 2>&1 || fail "configure"
step "build (vantor_protocol and the C++ unit tests; log: $log)"
set +e
cmake --build build/cmake -j "$(nproc)" 2>&1 | tee -a "$log" | progress
built=${PIPESTATUS[0]}
set -e
[ "$built" = 0 ] || fail "build"
step "install vantor_protocol (.venv)"
"${pip[@]}" . >>"$log" 2>&1 || fail "install"
step "done"
