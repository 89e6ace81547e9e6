#!/usr/bin/env bash
# Sets up this machine (idempotent), builds the message daemon and runs it in the foreground until
# Ctrl-C: its own directory is build/epistrad-home/daemon, the stack it starts (or attaches to, when
# a cvnd of the same instance runs) is configured in build/epistrad-home/stack, which the first run
# fills with the stack's built-in default configuration. Extra arguments go to epistrad (for
# example -v, or --propagation-node).
#   JOBS=N   compiles at once (default: the CPU count); never more than the free memory holds
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build-release.sh epistrad
# The daemon's storage witness goes into the nearest directory that exists: keep it in the home.
mkdir -p build/epistrad-home
# (The process test reads the arguments from the line below: keep them on it.)
exec build/release/src/epistra/daemon/epistrad --config build/epistrad-home/daemon --cvnconfig build/epistrad-home/stack "$@"
