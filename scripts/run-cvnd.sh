#!/usr/bin/env bash
# Sets up this machine (idempotent), builds the stack daemon and runs it in the foreground on its
# built-in default configuration in build/cvnd-home, until Ctrl-C. Extra arguments go to cvnd
# (for example -v).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCVN_TESTS=OFF
cmake --build build/release --target cvnd
exec build/release/src/cvn/tools/cvnd --config build/cvnd-home "$@"
