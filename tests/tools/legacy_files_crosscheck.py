"""Compatibility-format routing files and announce cache files as Python's msgpack sees them.

  repack <path>                      "identical" when msgpack.packb(unpackb(file), use_bin_type=True)
                                     gives the file's bytes back, else "differs" and both in hex
  show <path>                        a plain rendering of the file's value (bin as hex)
  decode-all <dir>                   every file below <dir> decodes whole as one MessagePack value:
                                     "decoded N", else the first file that does not and exit 1
  packet-hash <raw hex>              the packet hash of a raw packet, 64 lower-case hex digits
  write-v5 <path> <time> <raw hex|-> ...
                                     an announce_cache.msgpack of version 5, one entry per raw
                                     packet ("-" an empty one), entry i with destination [i]*16,
                                     hops i, timestamp <time>, public key [i]*64, name hash [i]*10
"""
import hashlib
import sys

import msgpack


def plain(v):
    if isinstance(v, bytes):
        return "h:" + v.hex()
    if isinstance(v, list):
        return "[" + ",".join(plain(x) for x in v) + "]"
    if isinstance(v, dict):
        return "{" + ",".join(plain(k) + ":" + plain(x) for k, x in v.items()) + "}"
    if v is None:
        return "nil"
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, float):
        return repr(v)
    return str(v) if not isinstance(v, str) else '"' + v + '"'


def packet_hash(raw):
    # The hashable part: the low four flag bits, then the packet after the hops byte and, for a
    # packet with a transport id, after that id.
    header2 = (raw[0] & 0x40) != 0
    rest = raw[18:] if header2 else raw[2:]
    return hashlib.sha256(bytes([raw[0] & 0x0F]) + rest).hexdigest()


def main():
    cmd = sys.argv[1]
    if cmd in ("repack", "show"):
        with open(sys.argv[2], "rb") as f:
            data = f.read()
        value = msgpack.unpackb(data, raw=False, strict_map_key=False)
        if cmd == "show":
            print(plain(value))
            return 0
        again = msgpack.packb(value, use_bin_type=True)
        if again == data:
            print("identical")
        else:
            print("differs %s %s" % (data.hex(), again.hex()))
        return 0
    if cmd == "decode-all":
        import os
        count = 0
        for root, _, names in os.walk(sys.argv[2]):
            for name in sorted(names):
                path = os.path.join(root, name)
                with open(path, "rb") as f:
                    data = f.read()
                try:
                    msgpack.unpackb(data, raw=False, strict_map_key=False)
                except Exception as e:  # noqa: BLE001 - every failure names the file
                    print("undecodable %s: %s" % (path, e))
                    return 1
                count += 1
        print("decoded %d" % count)
        return 0
    if cmd == "packet-hash":
        print(packet_hash(bytes.fromhex(sys.argv[2])))
        return 0
    if cmd == "write-v5":
        when = float(sys.argv[3])
        entries = []
        for i, raw in enumerate(sys.argv[4:]):
            packet = b"" if raw == "-" else bytes.fromhex(raw)
            entries.append([bytes([i]) * 16, i, None, when, bytes([i]) * 64, None, packet, False, bytes([i]) * 10])
        with open(sys.argv[2], "wb") as f:
            f.write(msgpack.packb([entries, 5], use_bin_type=True))
        for raw in sys.argv[4:]:
            print("-" if raw == "-" else packet_hash(bytes.fromhex(raw)))
        return 0
    return 2


if __name__ == "__main__":
    sys.exit(main())
