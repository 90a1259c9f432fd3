#!/usr/bin/env bash
# Sets up this machine, builds Corvane and runs every test:
#   1. unit and black-box tests (GoogleTest), in a normal, an ASan+UBSan and a TSan build;
#   2. integration tests against a real SLURM cluster on this machine (scripts/slurm-cluster.sh);
#   3. the fuzz targets for a bounded time (scripts/fuzz.sh);
#   4. the real end-to-end: `corvane init` for real, then a Flower app run through the stack,
#      and the Caddy tests again with the Caddy that init built.
# Set CORVANE_TEST_QUICK=1 to skip the sanitizer builds and the real end-to-end.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
QUICK=${CORVANE_TEST_QUICK:-0}
# Nothing may be skipped here: a missing prerequisite fails the run.
export CI=true
NODES=${CORVANE_TEST_NODES:-6}

# Each stage's time, printed at the end (and on failure), so slow stages show.
STAGES=()
STAGE_NAME= STAGE_START=$SECONDS
step() {
  [[ -n $STAGE_NAME ]] && STAGES+=("$(printf '%5d s  %s' $((SECONDS - STAGE_START)) "$STAGE_NAME")")
  STAGE_NAME=$* STAGE_START=$SECONDS
  printf '\n==> %s\n' "$*"
}
stage_times() {
  step "(end)"
  printf '\n==> Stage times\n'
  printf '%s\n' "${STAGES[@]}"
  printf '%5d s  total\n' "$SECONDS"
}
CLUSTER_UP=0
on_exit() {
  local rc=$?
  if [[ $CLUSTER_UP == 1 ]]; then scripts/slurm-cluster.sh down >/dev/null 2>&1 || true; fi
  stage_times
  exit $rc
}
trap on_exit EXIT

step "Installing packages"
scripts/setup.sh

build() {  # build DIR [cmake args...]
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCORVANE_WERROR=ON "$@" >/dev/null
  ninja -C "$dir"
}

unit() {  # unit DIR
  (cd "$1" && ctest --output-on-failure -j2 --timeout 900)
}

step "Formatting (clang-format, .clang-format)"
git ls-files 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'fuzz/*.cpp' |
  xargs clang-format-14 --dry-run --Werror

step "Building"
build build
step "Naming (clang-tidy, .clang-tidy)"
run-clang-tidy-14 -p build -quiet -j "$(nproc)" "$PWD/src/" >build/clang-tidy.log 2>&1 ||
  { grep -E '(error|warning): ' build/clang-tidy.log | sort -u; exit 1; }
step "Unit and black-box tests"
unit build

if [[ $QUICK != 1 ]]; then
  # One clang build serves the ASan+UBSan tests and the fuzz targets, which
  # libFuzzer needs clang for: the library is compiled once for both.
  step "ASan+UBSan build (clang, with the fuzz targets) and tests"
  CC=clang CXX=clang++ build build-asan -DCORVANE_SANITIZE=address,undefined -DCORVANE_FUZZ=ON \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    unit build-asan
  step "TSan build and tests"
  build build-tsan -DCORVANE_SANITIZE=thread
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 unit build-tsan
fi

if [[ $QUICK != 1 ]]; then
  step "Fuzzing (libFuzzer, ASan+UBSan), 60 s per target"
  CORVANE_FUZZ_BUILD=$ROOT/build-asan scripts/fuzz.sh "${CORVANE_FUZZ_SECONDS:-60}"
fi

step "Local SLURM cluster ($NODES nodes)"
CLUSTER_UP=1
scripts/slurm-cluster.sh up "$NODES"

step "Integration tests on the cluster"
# The status page's screenshots are kept with the build.
mkdir -p "$ROOT/build/artifacts"
# The pinning tests run the real `flwr` against an impostor: the version `corvane init` pins,
# in a venv of the build's own (pip's cache is the one the real end-to-end keeps).
if [[ -z ${CORVANE_FLWR:-} ]]; then
  flwr_req=$(sed -n 's/.*kFlowerRequirement = "flwr\[[a-z]*\]\(==[^"]*\)".*/flwr\1/p' src/setup/flower.h)
  if [[ ! -x build/flwr-venv/bin/flwr ]]; then
    python3 -m venv build/flwr-venv
    PIP_CACHE_DIR=${CORVANE_TEST_CACHE:-/var/cache/corvane-test}/pip \
      build/flwr-venv/bin/pip install --quiet "$flwr_req"
  fi
  export CORVANE_FLWR=$ROOT/build/flwr-venv/bin/flwr
fi
CORVANE_PAGE_SHOTS="$ROOT/build/artifacts" CORVANE_BINARY="$ROOT/build/corvane" \
  python3 -m pytest -q -s -rs tests/integration

if [[ $QUICK != 1 && -x tests/e2e/real_stack.sh ]]; then
  step "Real end-to-end: corvane init, a stack, a Flower run through the proxy"
  # A home of its own, kept past the script: its Caddy is the one init built.
  E2E_HOME=$(mktemp -d /tmp/corvane-e2e-home.XXXXXX)
  CORVANE_E2E_HOME=$E2E_HOME CORVANE_BINARY="$ROOT/build/corvane" tests/e2e/real_stack.sh
  # The unit tests ran Debian's older Caddy; users run this one.
  step "Caddy tests with the Caddy that init built"
  CORVANE_TEST_CADDY=$E2E_HOME/.corvane/bin/caddy \
    build/corvane_tests --gtest_filter='CaddyfileTest.*:CaddyProcessTest.*'
  rm -rf "$E2E_HOME"
fi

printf '\n==> All tests passed\n'
