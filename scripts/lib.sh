# Helpers the scripts share; sourced, with the checkout as the working directory.

# A scratch folder of this checkout's own under the temporary directory, so that two checkouts
# on one machine never build into, or delete, each other's folders.
checkout_scratch_root() {
  local hash
  hash=$(pwd -P | sha256sum | cut -c1-12)
  echo "${TMPDIR:-/tmp}/talvenor-$hash"
}

# cmake --build, with ninja's one status line on a terminal; elsewhere (CI, a pipe) the output
# goes to DIR/build.log, shown only when the build fails, with a line every ten seconds meanwhile.
build_quietly() {  # DIR, then more cmake --build arguments
  local dir=$1
  shift
  if [ -t 1 ]; then
    cmake --build "$dir" "$@"
    return
  fi
  local log=$dir/build.log
  local started=$SECONDS
  if with_progress "building $dir" build_into_log "$log" "$dir" "$@"; then
    echo "built $dir in $((SECONDS - started)) s (log: $log)"
  else
    tail -n 200 "$log"
    echo "the build in $dir failed; the whole log is $log" >&2
    return 1
  fi
}

build_into_log() {  # LOG DIR, then more cmake --build arguments
  local log=$1
  shift
  cmake --build "$@" >"$log" 2>&1
}

# Runs a command and prints a line every ten seconds while it runs, so a log watcher sees that a
# long, quiet step (fuzzing, a soak) is alive. The command's status is returned.
with_progress() {  # LABEL, then the command
  local label=$1
  shift
  local started
  started=$(date +%s)
  (
    trap 'kill "$nap" 2>/dev/null; exit 0' TERM
    while :; do
      sleep 10 &
      nap=$!
      wait "$nap"
      echo "  ... $label: $(($(date +%s) - started)) s"
    done
  ) &
  local ticker=$!
  local status=0
  "$@" || status=$?
  kill "$ticker" 2>/dev/null || true
  wait "$ticker" 2>/dev/null || true
  return "$status"
}

# cmake's configure step, its output kept in DIR/configure.log and shown only when it fails.
configure_quietly() {  # DIR, then cmake options
  local dir=$1
  shift
  mkdir -p "$dir"
  if ! cmake -B "$dir" "$@" >"$dir/configure.log" 2>&1; then
    cat "$dir/configure.log"
    echo "configuring $dir failed" >&2
    return 1
  fi
}
