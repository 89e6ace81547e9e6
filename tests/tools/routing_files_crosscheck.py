"""Reads and writes the routing actor's native table files and hash list files with Python's msgpack.

  read <path>            print the file's value as JSON (byte strings as lists of integers, nil as null)
  write <case> <path>    write the fixture named <case> to <path>
  write-all <dir> <case>...  write each named fixture to <dir>/<case>
  sha256 <text>          print the SHA-256 of the text's UTF-8 bytes as a JSON list

The fixtures use fixed field values that the C++ tests know:
  destination  bytes 0..15             next hop  bytes 0x80..0x8f
  blob         ten bytes 0xb0..0xb9    packet hash  32 bytes 0xee
  interface    "Default Interface", id 7, hops 3, timestamp 1700000000.5, expires 1700003600.25
"""
import hashlib
import json
import sys

import msgpack

DEST = list(range(16))
NEXT = list(range(0x80, 0x90))
BLOB = list(range(0xB0, 0xBA))
PHASH = [0xEE] * 32
NAME = "Default Interface"
TS = 1700000000.5
EXP = 1700003600.25
FIELDS = ["destination_hash", "timestamp", "next_hop", "hops", "expires", "random_blobs",
          "interface_id", "interface_name", "interface_hash", "packet_hash"]


def path_entry():
    return [DEST, TS, NEXT, 3, EXP, [BLOB], 7, NAME, [0x11] * 32, PHASH]


def tunnel_path(n=7):
    return [DEST, NEXT, 3, EXP, TS, [BLOB], PHASH][:n]


def tunnel_entry(n=6, path_len=7):
    return [[0x22] * 32, 7, EXP, [tunnel_path(path_len)], NAME, [0x11] * 32][:n]


def pack(value):
    return msgpack.packb(value, use_bin_type=True)


def nested(depth):
    # `depth` arrays, one inside the next, the innermost empty.
    return b"\x91" * (depth - 1) + b"\x90"


def case(name):
    e = path_entry()
    if name == "path_map_str":
        entry = dict(zip(FIELDS, e))
        entry["comment"] = {"kept": [1, 2, 3]}
        return pack({"entries": [entry], "version": 3, "extra": "ignored"})
    if name == "path_map_bin":
        entry = {k.encode(): v for k, v in zip(FIELDS, e)}
        return pack({b"entries": [entry], b"version": 3})
    if name == "path_map_int":
        entry = {i: v for i, v in enumerate(e)}
        entry[42] = None
        return pack({0: [entry], 1: 3})
    if name == "path_map_no_next_hop":
        entry = dict(zip(FIELDS, e))
        del entry["next_hop"]
        return pack({"entries": [entry], "version": 4})
    if name == "path_map_no_version":
        return pack({"entries": []})
    if name == "path_map_twice":
        entry = dict(zip(FIELDS, e))
        # msgpack's dicts cannot repeat a key: the second `hops` is appended by hand.
        body = pack(entry)
        return b"\x92\x91" + bytes([0x80 | 11]) + body[1:] + pack("hops") + pack(4) + pack(4)
    if name == "path_v1_seven":
        return pack([[e[:7]], 1])
    if name == "path_bin_dest":
        f = list(e)
        f[0] = bytes(DEST)
        f[1] = 1700000000
        return pack([[f], 2])
    if name == "path_eleven":
        return pack([[e + [None]], 4])
    if name == "path_six":
        return pack([[e[:6]], 4])
    if name == "path_hops_300":
        f = list(e)
        f[3] = 300
        return pack([[f], 4])
    if name == "path_truncated_marker":
        whole = pack([[e], 4])
        return whole[:-1]  # the version's marker is missing
    if name == "path_truncated_inside":
        whole = pack([[e], 4])
        at = whole.index(b"\xcb") + 3  # inside the timestamp's eight bytes
        return whole[:at]
    if name == "path_depth_1023":
        return b"\x83" + pack("entries") + b"\x90" + pack("version") + b"\x04" + pack("x") + nested(1022)
    if name == "path_depth_1024":
        return b"\x83" + pack("entries") + b"\x90" + pack("version") + b"\x04" + pack("x") + nested(1023)
    if name == "path_version_0":
        return pack([[e], 0])
    if name == "path_version_5":
        return pack([[e], 5])
    if name == "path_trailing":
        return pack([[e], 4]) + b"\xc1\xc1"
    if name == "tunnel_full":
        return pack([[tunnel_entry()], 3])
    if name == "tunnel_entry_4":
        return pack([[tunnel_entry(4)], 2])
    if name == "tunnel_entry_3":
        return pack([[tunnel_entry(3)], 3])
    if name == "tunnel_entry_7":
        return pack([[tunnel_entry() + [None]], 3])
    if name == "tunnel_path_5":
        return pack([[tunnel_entry(6, 5)], 1])
    if name == "tunnel_path_4":
        return pack([[tunnel_entry(6, 4)], 3])
    if name == "tunnel_id_bin":
        t = tunnel_entry()
        t[0] = bytes([0x22] * 32)
        return pack([[t], 3])
    if name == "tunnel_map_path":
        path = dict(zip(["destination_hash", "hops", "expires", "timestamp"], [DEST, 3, EXP, TS]))
        return pack({"entries": [{"tunnel_id": [0x22] * 32, "interface_id": 7, "expires": EXP, "paths": [path]}],
                     "version": 3})
    if name == "tunnel_map_no_timestamp":
        path = dict(zip(["destination_hash", "hops", "expires"], [DEST, 3, EXP]))
        return pack({"entries": [{"tunnel_id": [0x22] * 32, "interface_id": 7, "expires": EXP, "paths": [path]}],
                     "version": 3})
    if name == "tunnel_version_0":
        return pack([[], 0])
    if name == "tunnel_version_4":
        return pack([[], 4])
    # Older hash list files: hashes 0x01.. and 0x02.., a 16-byte item and a repeat.
    h1, h2 = bytes([1] * 32), bytes([2] * 32)
    if name == "hashes_list":
        return pack([h1, bytes(16), h2, h1])
    if name == "hashes_record_array":
        return pack([[list(h2), h1], 9])
    if name == "hashes_record_map":
        return pack({"version": 1, "hashes": [h1, list(h2)]})
    if name == "hashes_short_items":
        return pack([bytes(16), bytes(16)])
    if name == "hashes_damaged":
        return b"\xc1"
    raise SystemExit("unknown case " + name)


def plain(v):
    if isinstance(v, bytes):
        return list(v)
    if isinstance(v, list):
        return [plain(x) for x in v]
    if isinstance(v, dict):
        return {str(k): plain(x) for k, x in v.items()}
    return v


def main():
    if sys.argv[1] == "read":
        with open(sys.argv[2], "rb") as f:
            value = msgpack.unpackb(f.read(), raw=False, strict_map_key=False)
        print(json.dumps(plain(value), separators=(",", ":")))
        return 0
    if sys.argv[1] == "sha256":
        print(json.dumps(list(hashlib.sha256(sys.argv[2].encode()).digest()), separators=(",", ":")))
        return 0
    if sys.argv[1] == "write-all":
        for name in sys.argv[3:]:
            with open(sys.argv[2] + "/" + name, "wb") as f:
                f.write(case(name))
        return 0
    if sys.argv[1] == "write":
        with open(sys.argv[3], "wb") as f:
            f.write(case(sys.argv[2]))
        return 0
    return 2


if __name__ == "__main__":
    sys.exit(main())
