#!/usr/bin/env bash
# Runs the real `corvane init` on a fresh HOME: real python3, pip from PyPI,
# Caddy built with xcaddy, Delve with `go install`. Then runs it again on the
# same HOME, which must reuse everything. Checks the result and prints how
# long each run took.
#
# pip's and Go's caches live outside HOME (CORVANE_TEST_CACHE, default
# /var/cache/corvane-test, shared with tests/e2e/real_stack.sh), so only the
# first run on a machine downloads and compiles everything.
#
#   scripts/real-init.sh            # uses build/corvane
#   CORVANE_BINARY=... KEEP_HOME=1 scripts/real-init.sh
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${CORVANE_BINARY:-$ROOT/build/corvane}
CACHE=${CORVANE_TEST_CACHE:-/var/cache/corvane-test}
[[ -x $BIN ]] || { echo "no corvane binary at $BIN (build first)" >&2; exit 2; }

WORK=$(mktemp -d /tmp/corvane-real-init.XXXXXX)
export HOME=$WORK/home
export PIP_CACHE_DIR=$CACHE/pip GOMODCACHE=$CACHE/gomod GOCACHE=$CACHE/gobuild
mkdir -p "$HOME" "$PIP_CACHE_DIR" "$GOMODCACHE" "$GOCACHE"
CORVANE=$HOME/.corvane
VENV=$CORVANE/venv/flowerai-env

cleanup() {
  local rc=$?
  if [[ ${KEEP_HOME:-0} == 1 || $rc != 0 ]]; then
    echo "(home kept: $HOME)"
  else
    rm -rf "$WORK"
  fi
  exit $rc
}
trap cleanup EXIT

failures=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@" >/dev/null 2>&1; then
    echo "PASS $what"
  else
    echo "FAIL $what"
    failures=$((failures + 1))
  fi
}

stamp() {  # stamp START: prefixes each line with the seconds since START
  local line start_us=${1/./} d
  while IFS= read -r line; do
    d=$((${EPOCHREALTIME/./} - start_us))
    printf '[%4d.%ds] %s\n' $((d / 1000000)) $((d / 100000 % 10)) "$line"
  done
}

run_init() {  # run_init LABEL LOG; sets $elapsed
  local start end
  echo "==> corvane init ($1), HOME=$HOME"
  start=$EPOCHREALTIME
  # Each line shown with the seconds since the start; the log keeps it raw.
  if ! "$BIN" init 2>&1 | tee "$2" | stamp "$start"; then
    echo "FAIL corvane init ($1) exited non-zero"
    exit 1
  fi
  end=$EPOCHREALTIME
  elapsed=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }')
  echo "==> corvane init ($1) took ${elapsed}s"
}

run_init "fresh home" "$WORK/first.log"
first=$elapsed

for exe in flower-superlink flower-supernode flower-superexec flwr; do
  check "venv has $exe" test -x "$VENV/bin/$exe"
done
check "flwr is the pinned release" "$VENV/bin/python" -c \
  'import importlib.metadata as m, sys; sys.exit(m.version("flwr") != "1.42.0")'
check "caddy answers 'caddy version'" "$CORVANE/bin/caddy" version
check "Caddyfile exists" test -s "$CORVANE/config/Caddyfile"
check "corvane.json exists" test -s "$CORVANE/config/corvane.json"
check "init ended successfully" grep -q "Corvane initialized successfully" "$WORK/first.log"

if [[ -x $CORVANE/bin/dlv ]]; then
  delve="built ($("$CORVANE/bin/dlv" version 2>/dev/null | sed -n 's/^Version: //p'))"
else
  delve="not installed: $(grep -A1 'Failed to install Delve' "$WORK/first.log" | tr '\n' ' ')"
fi

run_init "same home again" "$WORK/second.log"
second=$elapsed
check "second run reuses the environment" \
  grep -q "Virtual environment already exists" "$WORK/second.log"
check "second run reuses Caddy" grep -q "Caddy already installed" "$WORK/second.log"
check "second run builds nothing" bash -c "! grep -q 'Building Caddy' '$WORK/second.log'"

echo
echo "caddy:  $("$CORVANE/bin/caddy" version 2>/dev/null || echo '?')"
echo "delve:  $delve"
echo "first run (fresh home): ${first}s"
echo "second run (same home): ${second}s"
echo "caches: $CACHE ($(du -sh "$CACHE" 2>/dev/null | cut -f1))"
if ((failures > 0)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
