"""Independent relay peer files, written from the peer file's rules, for the message library's tests.

  check <hex>   read a peer file written by the library: print "ok" and the repacked bytes as hex
                when it is a 17-entry map (16-bit header) with the keys in file order, the hash and
                every id as integer arrays and the ids sorted; else "bad <reason>"
  handled <hex>  read a peer file: print its destination hash, then each handled id, as hex
  forms <load time>
                print "<case> <hex>" lines: peer files in the forms a reader must take or refuse
"""
import sys

import msgpack

FIELDS = ["version", "destination_hash", "last_sync", "unreachable_count", "peering_cost",
          "stamp_cost", "stamp_cost_flexibility", "autopeered", "is_static", "handled_ids",
          "peering_timebase", "propagation_transfer_limit", "propagation_sync_limit", "peering_key",
          "metadata", "last_heard", "alive"]


def pack(value):
    return msgpack.packb(value, use_bin_type=True)


def check(hexdata):
    data = bytes.fromhex(hexdata)
    if data[:3] != b"\xde\x00\x11":
        return "bad header " + data[:3].hex()
    peer = msgpack.unpackb(data, raw=False, strict_map_key=False)
    if list(peer.keys()) != FIELDS:
        return "bad keys " + ",".join(peer.keys())
    if peer["version"] != 2:
        return "bad version"
    if b"\xdc\x00\x10" not in data:
        return "bad hash form"
    if len(peer["destination_hash"]) != 16:
        return "bad hash length"
    ids = [bytes(i) for i in peer["handled_ids"]]
    if ids != sorted(ids) or any(len(i) != 32 for i in ids):
        return "bad ids"
    if data.count(b"\xdc\x00\x20") < len(ids):
        return "bad id form"
    return "ok " + pack(peer).hex()


def handled(hexdata):
    peer = msgpack.unpackb(bytes.fromhex(hexdata), raw=False, strict_map_key=False)
    print(bytes(peer["destination_hash"]).hex())
    for i in peer["handled_ids"]:
        print(bytes(i).hex())


def base(load_time):
    peer = {
        "version": 2,
        "destination_hash": list(range(16)),
        "last_sync": 1700000100.5,
        "unreachable_count": 3,
        "peering_cost": 20,
        "stamp_cost": 16,
        "stamp_cost_flexibility": 2,
        "autopeered": True,
        "is_static": False,
        "handled_ids": [list(bytes([0x11] * 32)), list(bytes([0x22] * 32))],
        "peering_timebase": 1700000000.0,
        "propagation_transfer_limit": 512.0,
        "propagation_sync_limit": 10240.0,
        "peering_key": [list(bytes([0x33] * 32)), 21],
        "metadata": {1: list(b"node"), 7: list(b"x")},
        "last_heard": load_time - 100.0,
        "alive": True,
    }
    return peer


def with_changes(peer, **changes):
    out = dict(peer)
    out.update(changes)
    return out


def without(peer, *keys):
    return {k: v for k, v in peer.items() if k not in keys}


def duplicate_key(peer, key):
    packer = msgpack.Packer(use_bin_type=True)
    out = packer.pack_map_header(len(peer) + 1)
    for k, v in peer.items():
        out += packer.pack(k) + packer.pack(v)
    out += packer.pack(key) + packer.pack(peer[key])
    return out


def forms(load_time):
    peer = base(load_time)
    cases = [
        ("map", pack(peer)),
        ("array", pack([peer[k] for k in FIELDS])),
        ("positions", pack({i: peer[k] for i, k in enumerate(FIELDS)})),
        ("bin_keys", pack({k.encode(): v for k, v in peer.items()})),
        ("bin_hash", pack(with_changes(peer, destination_hash=bytes(range(16))))),
        ("bin_ids_and_key", pack(with_changes(peer, handled_ids=[bytes([0x11] * 32), bytes([0x22] * 32)],
                                              peering_key=[bytes([0x33] * 32), 21]))),
        ("unknown_key", pack(with_changes(peer, note="kept for later"))),
        ("optional_keys_missing", pack(without(peer, "metadata", "peering_key", "stamp_cost",
                                               "propagation_sync_limit"))),
        ("optional_nil", pack(with_changes(peer, stamp_cost=None, stamp_cost_flexibility=None,
                                           propagation_transfer_limit=None, peering_key=None,
                                           metadata=None))),
        ("stamp_31", pack(with_changes(peer, peering_key=[list(bytes([0x33] * 31)), 21]))),
        ("id_31_skipped", pack(with_changes(peer, handled_ids=[list(bytes([0x11] * 31)),
                                                               list(bytes([0x22] * 32))]))),
        ("integer_times", pack(with_changes(peer, last_sync=5, peering_timebase=7, last_heard=9))),
        ("trailing_bytes", pack(peer) + b"\xc0\xc0"),
        ("nine", pack([bytes(range(16)), 1700000100.5, 3, 20, 16, None, True, True,
                       [bytes([0x11] * 32), list(bytes([0x22] * 32)), bytes(5)]])),
        ("nine_int_hash", pack([list(range(16)), 12, 0, 18, None, None, False, False, []])),
        ("version_1", pack(with_changes(peer, version=1))),
        ("version_3", pack(with_changes(peer, version=3))),
        ("missing_last_heard", pack(without(peer, "last_heard"))),
        ("missing_version", pack(without(peer, "version"))),
        ("duplicate_key", duplicate_key(peer, "alive")),
        ("hash_15", pack(with_changes(peer, destination_hash=list(range(15))))),
        ("array_16", pack([peer[k] for k in FIELDS[:16]])),
        ("nine_hash_17", pack([bytes(17), 0.0, 0, 18, None, None, False, False, []])),
        ("nine_of_eight", pack([bytes(16), 0.0, 0, 18, None, None, False, False])),
        ("byte_256", pack(with_changes(peer, destination_hash=[256] + list(range(15))))),
        ("cost_256", pack(with_changes(peer, peering_cost=256))),
        ("key_of_3", pack(with_changes(peer, peering_key=[list(bytes(32)), 1, 2]))),
        ("string_bool", pack(with_changes(peer, alive="yes"))),
        ("cut", pack(peer)[:-1]),
        ("empty", b""),
    ]
    for name, data in cases:
        print(name, data.hex())


def main():
    if sys.argv[1] == "check":
        print(check(sys.argv[2]))
    elif sys.argv[1] == "handled":
        handled(sys.argv[2])
    elif sys.argv[1] == "forms":
        forms(float(sys.argv[2]))
    else:
        sys.exit("unknown command")


if __name__ == "__main__":
    main()
