# Sourced by the scripts that build with CMake: a build that shows its
# progress without filling CI's log.
#
#   build_with_progress PREFIX LOG cmake --build DIR [ARGS...] || ...
#
# Runs the command with its whole output appended to LOG and prints, each
# line headed by PREFIX, CMake's [NN%] lines every 5 % (and every link), a
# line after 30 s in which none was printed, and a summary at the end.
# Returns the command's status.

# Reads a build's output on stdin and prints its progress compactly.
_print_build_progress() {
  local prefix=$1 began=$SECONDS said=$SECONDS last=-100 built=0 line pct what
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
      echo "$prefix[${pct}%] ${what%.o}"
    elif (($? > 128)); then
      echo "$prefix... still building ($((SECONDS - began)) s)"
      said=$SECONDS
    else
      break
    fi
  done
  if ((built == 0)); then
    echo "${prefix}up to date"
  else
    echo "$prefix$built file(s) compiled in $((SECONDS - began)) s"
  fi
}

build_with_progress() {
  local prefix=$1 log=$2
  shift 2
  "$@" 2>&1 | tee -a "$log" | _print_build_progress "$prefix"
  return "${PIPESTATUS[0]}"
}
