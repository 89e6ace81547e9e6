"""Independent "/get" request bodies of the propagation client, written from the download
protocol's rules, for the propagation library's tests.

  bodies        print "<case> <hex>" lines: the list request, reports and want requests with
                ids of 32 bytes of n (n = 1, 2, 3; and 1 to 16 for the longer forms), packed
                by msgpack in their shortest forms
"""
import sys

import msgpack


def ident(n):
    return bytes([n]) * 32


def pack(value):
    return msgpack.packb(value, use_bin_type=True).hex()


def bodies():
    three = [ident(n) for n in (1, 2, 3)]
    sixteen = [ident(n) for n in range(1, 17)]
    print("list", pack([None, None]))
    print("report3", pack([None, three]))
    print("report16", pack([None, sixteen]))
    print("want3", pack([three, [], 1000.0]))
    print("want16", pack([sixteen, [], 2.5]))
    print("want3_nolimit", pack([three, []]))


def main():
    if sys.argv[1:] == ["bodies"]:
        bodies()
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
