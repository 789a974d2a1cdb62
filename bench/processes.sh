# Process bookkeeping for the bench scripts, sourced by them: everything started through
# `started+=($!)` is stopped on the way out.

started=()
cleanup() {
  local pid
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
  started=()
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Stops one process: politely, then for good after a deadline.
stop() {
  local pid=$1 deadline=$((SECONDS + 5))
  kill "$pid" 2>/dev/null || true
  while kill -0 "$pid" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  local rest=() p
  for p in "${started[@]}"; do [ "$p" = "$pid" ] || rest+=("$p"); done
  started=("${rest[@]}")
}

# Waits until a file has at least one line, up to $2 seconds.
wait_for_line() {
  local file=$1 deadline=$((SECONDS + $2))
  until [ -s "$file" ]; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.05
  done
}
