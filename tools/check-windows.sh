#!/usr/bin/env bash
# The Windows compile check: the plain C++ core (every *_core source and
# header, and every other source under src/ that uses no Python header)
# compiled and linked for 64-bit Windows with Debian's mingw-w64 cross
# compiler, so that a call that exists only on POSIX systems fails here
# rather than on the target.
#
#   bash tools/check-windows.sh
set -euo pipefail
cd "$(dirname "$0")/.."
cxx=${MINGW_CXX:-x86_64-w64-mingw32-g++-posix}
if ! command -v "$cxx" >/dev/null; then
  echo "check-windows: $cxx not found (Debian package g++-mingw-w64-x86-64)" >&2
  exit 1
fi
out=build/windows
rm -rf "$out"
mkdir -p "$out/obj"

# Sources that need no Python: none of them may include pybind11, Python.h
# or the binding helpers.
mapfile -t sources < <(find src -name '*.cpp' | sort | while read -r f; do
  grep -qE '#include [<"](pybind11/|Python\.h|pyglue/)' "$f" || echo "$f"
done)
# Header-only parts of the core are compiled through one unit that includes
# every *_core.h.
all_headers=$out/all_core_headers.cpp
find src -name '*_core.h' | sort | sed 's|^src/|#include "|; s|$|"|' >"$all_headers"
echo 'int main() { return 0; }' >>"$all_headers"

flags=(-std=c++17 -O1 -Wall -Wextra -Wno-unused-parameter -Werror -Isrc)
objects=()
for f in "${sources[@]}" "$all_headers"; do
  o="$out/obj/$(echo "$f" | tr '/' '_').o"
  "$cxx" "${flags[@]}" -c "$f" -o "$o"
  objects+=("$o")
done
# Linking every object into one program finds calls that compile against
# mingw's headers but have no Windows implementation.
"$cxx" -static -o "$out/core_check.exe" "${objects[@]}"
echo "check-windows: ${#sources[@]} sources and $(grep -c '#include' "$all_headers") core headers" \
  "compiled and linked for x86_64-w64-mingw32"
