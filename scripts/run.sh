#!/usr/bin/env bash
# Sets up this machine, builds Corvane, prepares $HOME/.corvane and runs the
# control server. When the machine has no SLURM of its own, a local cluster of
# compute nodes is started first (scripts/slurm-cluster.sh), and the server
# listens where those nodes can reach it.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
NODES=${CORVANE_NODES:-3}
PORT=${CORVANE_PORT:-8080}

scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C build corvane

HOST=${CORVANE_HOST:-}
if sinfo -h >/dev/null 2>&1 && ! scripts/slurm-cluster.sh status >/dev/null 2>&1; then
  echo "Using this machine's own SLURM cluster."
  HOST=${HOST:-0.0.0.0}
else
  scripts/slurm-cluster.sh up "$NODES"
  HOST=${HOST:-10.213.0.1}  # the login node's address on the cluster's bridge
fi

# The job script runs the program from here on every node.
mkdir -p "$HOME/.corvane/bin"
install -m 0755 build/corvane "$HOME/.corvane/bin/corvane"

build/corvane init
exec build/corvane start --host "$HOST" --port "$PORT"
