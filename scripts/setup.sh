#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Idempotent: when all
# packages are present it only checks and returns.
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build ccache pkg-config make
  libasio-dev libmsgpack-cxx-dev nlohmann-json3-dev libcli11-dev
  libspdlog-dev libfmt-dev libsodium-dev libssl-dev libbz2-dev bzip2 libutf8proc-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-cryptography-vectors python3-msgpack python3-nacl
  python3-pycryptodome python3-cryptography
  strace jq clang-16 libclang-rt-16-dev lld time
  socat iproute2 procps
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

# Another package manager (a fresh machine's automatic upgrades, say) may hold the package lock:
# wait for it, up to SETUP_LOCK_WAIT seconds (default 600) in all, instead of failing at once.
lock_wait=${SETUP_LOCK_WAIT:-600}
deadline=$((SECONDS + lock_wait))
apt_get() {
  local log rc
  log=$(mktemp)
  while :; do
    set +e
    $SUDO apt-get -o DPkg::Lock::Timeout=30 "$@" 2>&1 | tee "$log"
    rc=${PIPESTATUS[0]}
    set -e
    if [ "$rc" -eq 0 ] || ! grep -qE 'Could not get lock|Unable to acquire|is held by process' "$log" ||
        [ "$SECONDS" -ge "$deadline" ]; then
      rm -f "$log"
      return "$rc"
    fi
    echo "setup: another package manager holds the lock; waiting (at most $((deadline - SECONDS)) s more)"
    sleep 5
  done
}
apt_get update -qq
apt_get install -y -qq --no-install-recommends "${missing[@]}"
