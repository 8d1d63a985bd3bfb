# Sourced by the script tests: `check NAME COMMAND ARGS...` runs the command,
# prints "ok: NAME" or "FAILED: NAME", and sets failed=1 on a failure.
failed=0
check() {
  local name=$1; shift
  if "$@"; then echo "ok: $name"; else echo "FAILED: $name"; failed=1; fi
}
