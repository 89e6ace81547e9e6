#!/usr/bin/env bash
# Runs the README's "Two nodes" walk-through exactly as written (the lines between its two-nodes
# markers), then checks what it printed. Only the walk-through's first three lines are set here:
# where the programs are (BIN_DIR, default build/release/src/cvn/tools), where its files go
# (WORK_DIR, default build/two-nodes) and a namespace prefix of this run's own, so runs of other
# checkouts on the same host do not meet. Needs root, or sudo, to make network namespaces; where
# none can be made it says so and exits with 77 (a skipped test for CTest).
#   bash scripts/two-nodes.sh [BIN_DIR [WORK_DIR]]
set -euo pipefail
cd "$(dirname "$0")/.."
bin_dir=$(realpath -m "${1:-build/release/src/cvn/tools}")
work_dir=$(realpath -m "${2:-build/two-nodes}")
prefix="cvn-walk$$"

for program in cvnd cvnid cvnstatus; do
  [ -x "$bin_dir/$program" ] || { echo "two-nodes: $bin_dir/$program is not built" >&2; exit 1; }
done

# As root the walk-through's sudo is not needed (and may not be installed): a stand-in runs the
# command itself, by exec, so a background job's process id stays that of the daemon.
shim=$(mktemp -d)
trap 'rm -rf "$shim"' EXIT
if [ "$(id -u)" -eq 0 ]; then
  printf '#!/bin/sh\nexec "$@"\n' >"$shim/sudo"
  chmod +x "$shim/sudo"
  export PATH="$shim:$PATH"
fi
if ! sudo ip netns add "$prefix-probe" </dev/null 2>/dev/null; then
  echo "two-nodes: cannot make network namespaces here (ip netns add failed); skipped"
  exit 77
fi
sudo ip netns del "$prefix-probe"

walk=$(awk '/<!-- two-nodes:begin -->/ { on = 1; next } /<!-- two-nodes:end -->/ { on = 0 } on' README.md |
  sed -n 's/^    //p')
[ -n "$walk" ] || { echo "two-nodes: no walk-through found in README.md" >&2; exit 1; }
walk=$(sed -e "s|^bin=build/release/src/cvn/tools |bin=$bin_dir |" -e "s|^w=build/two-nodes |w=$work_dir |" \
  -e "s|^n=cvn-walk |n=$prefix |" <<<"$walk")

# Whatever the walk-through leaves behind when it fails part way: the daemons it started (the
# processes inside its namespaces) and the namespaces.
cleanup() {
  for ns in "$prefix-a" "$prefix-b"; do
    if ip netns list 2>/dev/null | grep -q "^$ns\b"; then
      for pid in $(sudo ip netns pids "$ns"); do sudo kill "$pid" 2>/dev/null || true; done
      sudo ip netns del "$ns" || true
    fi
  done
  rm -rf "$shim"
}
trap cleanup EXIT

mkdir -p "$(dirname "$work_dir")"
out=$(mktemp)
set +e
bash -euo pipefail -c "$walk" 2>&1 | tee "$out"
rc=${PIPESTATUS[0]}
set -e
if [ "$rc" -ne 0 ]; then
  echo "two-nodes: the walk-through failed (status $rc)"
  for log in "$work_dir/a.log" "$work_dir/b.log"; do [ -f "$log" ] && { echo "--- $log"; tail -n 30 "$log"; }; done
  exit 1
fi

# What the walk-through shows: B's interface to A up, the announce, A's remote status with links.
fail=0
expect() {
  grep -qE "$1" "$out" || { echo "two-nodes: expected output missing: $1"; fail=1; }
}
expect '^  To A$'
expect '^    Status   : Up$'
expect '^Announcing destination <[0-9a-f]{32}>$'
expect '^Remote Corvane Status$'
expect '^  Server$'
expect '^  Active links: [0-9]+$'
rm -f "$out"
[ "$fail" -eq 0 ] && echo "two-nodes: the walk-through ran as written"
exit "$fail"
