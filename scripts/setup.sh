#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Idempotent: when all
# packages are present it only checks and returns.
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build ccache pkg-config make
  libasio-dev libmsgpack-cxx-dev nlohmann-json3-dev libcli11-dev
  libspdlog-dev libfmt-dev libsodium-dev libssl-dev libbz2-dev bzip2
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-cryptography-vectors python3-msgpack python3-nacl
  python3-pycryptodome python3-cryptography
  strace jq clang-16 libclang-rt-16-dev lld time
  socat iproute2
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "setup: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
