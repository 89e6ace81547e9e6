#!/usr/bin/env bash
# Build launcher: runs one compile or link and appends its CPU seconds (user + system, the compiler's
# and linker's child processes included), its peak resident memory in kB and its output file to the
# log named first:
#   unit-cost.sh LOG command args...   ->   "<cpu s> <peak kB> <output>" in LOG
# It sits before ccache, so an object ccache serves costs what the lookup cost, and the log holds
# what actually ran. Lines are short single writes in append mode, so parallel jobs do not mix them.
set -u
log=$1
shift
out=
prev=
for arg in "$@"; do
  [ "$prev" = -o ] && out=$arg
  case $arg in *.a) [ -z "$out" ] && out=$arg ;; esac
  prev=$arg
done
# Steps that write no object, archive or program (the removal before an archive is rebuilt) are
# not units of the build.
[ -n "$out" ] || exec "$@"
times=$(mktemp)
/usr/bin/time -f '%U %S %M' -o "$times" "$@"
rc=$?
awk -v out="$out" 'NF == 3 { printf "%.2f %d %s\n", $1 + $2, $3, out }' "$times" >>"$log"
rm -f "$times"
exit "$rc"
