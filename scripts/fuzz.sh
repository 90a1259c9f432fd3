#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan+UBSan) in build-fuzz (or CORVANE_FUZZ_BUILD) and runs each
# for SECONDS on a scratch copy of its seed corpus. Fails on any crash.
#   scripts/fuzz.sh [SECONDS per target, default 60] [TARGET...]
# TARGET is a name under fuzz/corpus/ (json_requests, parse_job_id, ...).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
SECS=${1:-60}
shift || true
ALL=(json_requests parse_job_id caddyfile module_version python_version http_request)
TARGETS=("${@:-${ALL[@]}}")
# CORVANE_FUZZ_BUILD: a clang build configured with CORVANE_FUZZ=ON to reuse
# (scripts/test.sh hands in its ASan build).
BUILD=${CORVANE_FUZZ_BUILD:-$ROOT/build-fuzz}

if ! command -v clang++ >/dev/null; then
  echo "clang++ not found; scripts/setup.sh installs it" >&2
  exit 1
fi

echo "==> Building fuzz targets in $BUILD"
CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCORVANE_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$BUILD" --target corvane_fuzz

max_len() {
  case $1 in
    caddyfile) echo 70000 ;;  # past the 64 KiB line limit
    http_request) echo 140000 ;;  # past the 64 KiB head limit, into a body
    *) echo 4096 ;;
  esac
}

# Lines either side of the Caddyfile line limit; generated here so the repo's
# corpus stays small.
long_seeds() {
  local dir=$1
  python3 - "$dir" <<'PY'
import sys
d = sys.argv[1]
for name, data in {
    "long_ok": b"a" * 65535 + b"\n",
    "long_cr": b"a" * 65535 + b"\r\n",
    "long_over": b"{\n" + b"a" * 65536,
}.items():
    open(f"{d}/{name}", "wb").write(data)
PY
}

# The targets' scratch HOME: tmpfs when there is one, since every Caddyfile
# and job script write is fsynced.
SCRATCH_ROOT=$BUILD/run
[[ -d /dev/shm && -w /dev/shm ]] && SCRATCH_ROOT=/dev/shm
mkdir -p "$SCRATCH_ROOT"
scratch=$(mktemp -d "$SCRATCH_ROOT/corvane-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

for t in "${TARGETS[@]}"; do
  if [[ ! -x $BUILD/fuzz/corvane_fuzz_$t || ! -d fuzz/corpus/$t ]]; then
    echo "unknown fuzz target: $t" >&2
    exit 2
  fi
done

# One target's run; its exit status and execution count land in $BUILD/run/$t.{rc,n}.
fuzz_one() {
  local t=$1 bin=$BUILD/fuzz/corvane_fuzz_$1 run=$BUILD/run/$1
  rm -rf "$run"
  mkdir -p "$run/corpus" "$scratch/$t" "$BUILD/artifacts"
  cp fuzz/corpus/"$t"/* "$run/corpus/"
  [[ $t == caddyfile ]] && long_seeds "$run/corpus"
  local args=(-max_total_time="$SECS" -max_len="$(max_len "$t")" -timeout=30 -close_fd_mask=3
              -print_final_stats=1 -artifact_prefix="$BUILD/artifacts/$t-")
  [[ -f fuzz/$t.dict ]] && args+=(-dict="fuzz/$t.dict")
  local log=$BUILD/run/$t.log rc=0 n
  TMPDIR=$scratch/$t "$bin" "${args[@]}" "$run/corpus" >"$log" 2>&1 || rc=$?
  n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  [[ -n $n ]] || n=$(sed -n 's/^#\([0-9]*\)[[:space:]]*DONE.*/\1/p' "$log" | tail -n 1)
  echo "$rc" >"$BUILD/run/$t.rc"
  echo "${n:-0}" >"$BUILD/run/$t.n"
}

# Targets run side by side, one per core: each is single-threaded.
PARALLEL=${CORVANE_FUZZ_JOBS:-$(nproc)}
failed=()
declare -A execs
for ((i = 0; i < ${#TARGETS[@]}; i += PARALLEL)); do
  batch=("${TARGETS[@]:i:PARALLEL}")
  echo "==> ${batch[*]}: ${SECS}s"
  for t in "${batch[@]}"; do fuzz_one "$t" & done
  wait
  for t in "${batch[@]}"; do
    rc=$(cat "$BUILD/run/$t.rc")
    if ((rc != 0)); then
      echo "FAIL $t (exit $rc); log: $BUILD/run/$t.log" >&2
      tail -n 40 "$BUILD/run/$t.log" >&2
      failed+=("$t")
    fi
    execs[$t]=$(cat "$BUILD/run/$t.n")
  done
done

echo
echo "==> Executions per target (${SECS}s each)"
for t in "${TARGETS[@]}"; do
  printf '  %-16s %12s\n' "$t" "${execs[$t]}"
done
if ((${#failed[@]})); then
  echo "Crashes in: ${failed[*]} (inputs under $BUILD/artifacts/)" >&2
  exit 1
fi
echo "No crash"
