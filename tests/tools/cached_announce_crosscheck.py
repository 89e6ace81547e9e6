"""Reads and writes cached announce files with Python's msgpack.

  read <path>                       print "<raw hex> <name or -nil->" of a cached announce file
  write <path> <raw hex> [<name>]   write [raw as bin, name as str or nil] to <path>
"""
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
    if sys.argv[1] == "write":
        name = sys.argv[4] if len(sys.argv) > 4 else None
        with open(sys.argv[2], "wb") as f:
            f.write(msgpack.packb([bytes.fromhex(sys.argv[3]), name], use_bin_type=True))
        return 0
    return 2


if __name__ == "__main__":
    sys.exit(main())
