"""Reads and writes cached announce files with Python's msgpack.

  read <path>                       print "<raw hex> <name or -nil->" of a cached announce file
  write <path> <raw hex> [<name>]   write [raw as bin, name as str or nil] to <path>
  check-dir <dir>                   every file named by 64 hex digits decodes as [bin, str or nil];
                                    prints "<count> whole" or the first file that does not
"""
import os
import re
import sys

import msgpack


def main():
    if sys.argv[1] == "read":
        with open(sys.argv[2], "rb") as f:
            data = f.read()
        value = msgpack.unpackb(data, raw=False)
        if not isinstance(value, list) or len(value) != 2 or not isinstance(value[0], bytes):
            print("unexpected: %r" % (value,))
            return 1
        name = value[1]
        print("%s %s" % (value[0].hex(), "-nil-" if name is None else name))
        return 0
    if sys.argv[1] == "check-dir":
        count = 0
        for name in sorted(os.listdir(sys.argv[2])):
            if not re.fullmatch(r"[0-9a-fA-F]{64}", name):
                continue
            with open(os.path.join(sys.argv[2], name), "rb") as f:
                data = f.read()
            try:
                value = msgpack.unpackb(data, raw=False)
            except Exception as e:  # a torn file
                print("%s: %s" % (name, e))
                return 1
            if (not isinstance(value, list) or len(value) != 2 or not isinstance(value[0], bytes)
                    or not (value[1] is None or isinstance(value[1], str))):
                print("%s: unexpected %r" % (name, value))
                return 1
            count += 1
        print("%d whole" % count)
        return 0 if count > 0 else 1
    if sys.argv[1] == "write":
        name = sys.argv[4] if len(sys.argv) > 4 else None
        with open(sys.argv[2], "wb") as f:
            f.write(msgpack.packb([bytes.fromhex(sys.argv[3]), name], use_bin_type=True))
        return 0
    return 2


if __name__ == "__main__":
    sys.exit(main())
