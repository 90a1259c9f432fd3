#!/usr/bin/env bash
# Installs every Debian package that building and testing Corvane needs.
# Idempotent: packages already present are left as they are.
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config git curl ca-certificates
  libcli11-dev nlohmann-json3-dev libfmt-dev libgtest-dev libgmock-dev
  python3 python3-venv python3-pip
  slurm-wlm slurmctld slurmd slurm-client munge
  caddy iproute2 procps psmisc util-linux
  libcrypt-dev              # bcrypt for the proxy secret's hash
  libboost1.81-dev openssl openssh-client  # the stack's certificates, SuperNode keys
  clang libclang-rt-14-dev  # libFuzzer, for scripts/fuzz.sh
  clang-format-14           # the formatting check
  clang-tidy-14             # the naming check (.clang-tidy)
  chromium                  # the status page's tests, in a real browser
  prometheus                # promtool, which checks the /metrics text
)
# Go builds Caddy and Delve; a newer toolchain already on PATH is kept.
command -v go >/dev/null || PACKAGES+=(golang-go)

if [[ $(id -u) -ne 0 ]]; then
  SUDO=sudo
else
  SUDO=
fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update
  # No service may start during the install: the distribution's caddy unit
  # would hold ports 80 and 2019.
  if [[ ! -e /usr/sbin/policy-rc.d ]]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod 755 /usr/sbin/policy-rc.d
    trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi

# A distribution Caddy started by systemd would hold the ports our proxy uses.
if command -v systemctl >/dev/null && [[ -d /run/systemd/system ]]; then
  $SUDO systemctl disable --now caddy.service >/dev/null 2>&1 || true
  $SUDO systemctl disable --now prometheus.service >/dev/null 2>&1 || true
fi

# The black-box tests are Python (pytest, requests, Schemathesis), for whichever
# python3 is first on PATH.
req="$(cd "$(dirname "$0")/.." && pwd)/tests/integration/requirements.txt"
if ! python3 -c 'import pytest, requests, schemathesis, websocket' 2>/dev/null; then
  python3 -m pip install --quiet -r "$req" 2>/dev/null ||
    python3 -m pip install --quiet --break-system-packages -r "$req"
fi
