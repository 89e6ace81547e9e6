#!/usr/bin/env bash
# Sets up this machine (idempotent), builds the stack daemon and runs it in the foreground on its
# built-in default configuration in build/cvnd-home, until Ctrl-C. Extra arguments go to cvnd
# (for example -v).
#   JOBS=N   compiles at once (default: the CPU count); never more than the free memory holds
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build-release.sh cvnd
exec build/release/src/cvn/tools/cvnd --config build/cvnd-home "$@"
