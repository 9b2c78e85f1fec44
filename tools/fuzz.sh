#!/usr/bin/env bash
# The fuzz job: every harness fuzz/<name>_fuzz.cpp is built with clang's
# libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer against the
# plain C++ core, and run for a fixed time over its checked-in seed corpus
# fuzz/corpus/<name>/ (whose inputs, regression inputs of earlier finds
# among them, are all run first). A crash, a failed property or a sanitizer
# report fails the job; the input is kept under build/fuzz/artifacts/.
#
#   bash tools/fuzz.sh [seconds per harness] [harness names...]
#
# New inputs found in a run go to build/fuzz/corpus/<name>/; copy the ones
# worth keeping (and every crash, once mended) into fuzz/corpus/<name>/.
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
shift || true
cxx=${FUZZ_CXX:-clang++}
out=build/fuzz
mkdir -p "$out/obj" "$out/artifacts"

mapfile -t harnesses < <(if [ $# -gt 0 ]; then printf 'fuzz/%s_fuzz.cpp\n' "$@"; else
  ls fuzz/*_fuzz.cpp; fi)
mapfile -t core < <(find src -name '*_core.cpp' | sort)

sanitize=(-fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all)
flags=(-std=c++17 -g -O1 -fno-omit-frame-pointer "${sanitize[@]}" -Isrc -Ifuzz)

echo "== Fuzz build (${#harnesses[@]} harnesses)"
objects=()
for f in "${core[@]}"; do
  o="$out/obj/$(basename "$f" .cpp).o"
  objects+=("$o")
  # Kept while newer than its source and than every header it may include.
  [ "$o" -nt "$f" ] && [ -z "$(find src -name '*.h' -newer "$o" -print -quit)" ] && continue
  "$cxx" "${flags[@]}" -fsanitize=fuzzer-no-link -c "$f" -o "$o" || exit 1
done
for h in "${harnesses[@]}"; do
  name=$(basename "$h" _fuzz.cpp)
  "$cxx" "${flags[@]}" -fsanitize=fuzzer "$h" "${objects[@]}" -o "$out/${name}_fuzz" || exit 1
done

echo "== Fuzzing, ${seconds}s per harness"
run_one() {
  local name=$1 seconds=$2 out=$3
  mkdir -p "$out/corpus/$name"
  [ -d "fuzz/corpus/$name" ] || { echo "$name: no seed corpus fuzz/corpus/$name" >&2; return 1; }
  "$out/${name}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
    -print_final_stats=1 -artifact_prefix="$out/artifacts/$name-" \
    "$out/corpus/$name" "fuzz/corpus/$name" >"$out/$name.log" 2>&1
  local rc=$?
  local runs
  runs=$(grep -m1 -o 'stat::number_of_executed_units: [0-9]*' "$out/$name.log" | grep -o '[0-9]*$')
  if [ $rc -eq 0 ]; then
    # The seeds and what the run found, once more with the slow checks that
    # compare against real tools (such as /bin/sh reading a quoted line).
    find "fuzz/corpus/$name" "$out/corpus/$name" -type f | head -n 2000 |
      xargs -r env FUZZ_REAL_SHELL=1 "$out/${name}_fuzz" >>"$out/$name.log" 2>&1
    rc=$?
  fi
  if [ $rc -ne 0 ]; then
    echo "$name: FAILED (exit $rc)"
    grep -E 'ERROR|property failed|runtime error|SUMMARY|Test unit written' "$out/$name.log" | head -20
    return 1
  fi
  echo "$name: ok, ${runs:-?} inputs"
}
export -f run_one
jobs=${FUZZ_JOBS:-$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))}
status=0
printf '%s\n' "${harnesses[@]}" | xargs -n1 basename | sed 's/_fuzz\.cpp$//' |
  xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} "$seconds" "$out" || status=1
[ $status -eq 0 ] && echo "fuzz: ${#harnesses[@]} harnesses ran ${seconds}s each without a failure"
exit $status
