"""Blackhole manifests with repeated keys, written by Python's msgpack (Packer.pack_map_pairs keeps
every pair, where a dict could not).

  repeated-identity <a hex> <b hex>   two pairs for identity [1]*16 (sources a then b, reasons
                                      "first" and "second"), then one for [2]*16 (source a)
  repeated-field <a hex> <b hex>      one identity whose value map holds "source" a, "reason"
                                      "first", "until" nil, "source" b, "reason" "second"
Prints the manifest in hex.

  read-file <path>                    decodes a stored per-source blackhole file and prints
                                      "entry <identity hex> source <hex> until <value> reason <text>"
                                      per identity, in the file's order
"""
import sys

import msgpack


def value(pairs):
    return msgpack.Packer(use_bin_type=True).pack_map_pairs(pairs)


def read_file(path):
    with open(path, "rb") as f:
        table = msgpack.unpackb(f.read(), raw=False, strict_map_key=False)
    for identity, entry in table.items():
        print("entry %s source %s until %r reason %s" % (bytes(identity).hex(), bytes(entry["source"]).hex(),
                                                        entry["until"], entry["reason"]))
    return 0


def main():
    if sys.argv[1] == "read-file":
        return read_file(sys.argv[2])
    cmd, a, b = sys.argv[1], bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3])
    packer = msgpack.Packer(use_bin_type=True)
    if cmd == "repeated-identity":
        entries = [
            (bytes([1] * 16), [("source", a), ("until", None), ("reason", "first")]),
            (bytes([2] * 16), [("source", a), ("until", None), ("reason", "other")]),
            (bytes([1] * 16), [("source", b), ("until", None), ("reason", "second")]),
        ]
    elif cmd == "repeated-field":
        entries = [(bytes([1] * 16), [("source", a), ("reason", "first"), ("until", None), ("source", b),
                                      ("reason", "second")])]
    else:
        return 2
    out = packer.pack_map_header(len(entries))
    for key, pairs in entries:
        out += packer.pack(key) + value(pairs)
    print(out.hex())
    return 0


if __name__ == "__main__":
    sys.exit(main())
