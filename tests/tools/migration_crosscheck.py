"""Independent reader of the relay store's migration journal, for the relay library's tests.

  journal <path>   prints "keys <k1>,<k2>,..." (the top-level keys in file order), "same" when
                   packing what was unpacked gives the file's bytes (else "differs <hex>"), the
                   scalar fields as "<name> <value>" and one "entry <path hex> <bytes> <hash hex or ->"
                   line per inventory entry, in file order
"""
import sys

import msgpack


def journal(path):
    with open(path, "rb") as f:
        data = f.read()
    value = msgpack.unpackb(data, raw=False, strict_map_key=False)
    print("keys " + ",".join(value.keys()))
    again = msgpack.packb(value, use_bin_type=True)
    print("same" if again == data else "differs " + again.hex())
    for name in ("version", "had_legacy", "phase", "renewal_sequence"):
        print(name, value[name])
    print("renewal", "-" if value["renewal"] is None else value["renewal"])
    for e in value["inventory"]:
        if list(e.keys()) != ["path", "bytes", "hash"]:
            print("entry keys", list(e.keys()))
        h = e["hash"]
        print("entry", e["path"].encode("utf-8").hex(), e["bytes"], "-" if h is None else bytes(h).hex())


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "journal":
        journal(sys.argv[2])
        return 0
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())
