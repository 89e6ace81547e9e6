"""Independent reader and writer of the router's state files, with Python's msgpack.

check DIR        reads every state file in DIR, checks its layout (re-encoding it with Python's
                 packer must give the same bytes) and prints one line per record.
ticket-forms     prints "name hex" lines of ticket files in the forms a reader must take or refuse.
field HEX        reads a field-12 value: prints the expiry's float64 bits and the token.
"""
import os
import struct
import sys

import msgpack

STATS_KEYS = ["client_propagation_messages_received", "client_propagation_messages_served",
              "unpeered_propagation_incoming", "unpeered_propagation_rx_bytes"]


def bits(x):
    assert isinstance(x, float), repr(x)
    return struct.pack(">d", x).hex()


def hexbytes(arr, n):
    assert isinstance(arr, tuple) and len(arr) == n, repr(arr)
    assert all(isinstance(b, int) and 0 <= b <= 255 for b in arr)
    return bytes(arr).hex()


def load(path):
    data = open(path, "rb").read()
    value = msgpack.unpackb(data, use_list=False, strict_map_key=False, raw=False)
    # Integers in their shortest form, floats as float 64, byte fields as integer arrays, maps in
    # written order: Python's packer must reproduce the file exactly.
    again = msgpack.packb(value, use_bin_type=True, use_single_float=False)
    assert again == data, "layout differs from the shortest encoding: %s" % path
    return value


def ticket_line(kind, t):
    assert isinstance(t, tuple) and len(t) == 3, repr(t)
    return "%s %s %s %s" % (kind, hexbytes(t[0], 16), hexbytes(t[1], 16), bits(t[2]))


def check(d):
    out = []
    p = os.path.join(d, "available_tickets")
    if os.path.exists(p):
        v = load(p)
        assert isinstance(v, tuple) and len(v) == 4 and v[0] == 1, repr(v)[:200]
        out.append("tickets %d %d %d %d" % (v[0], len(v[1]), len(v[2]), len(v[3])))
        out += [ticket_line("outbound", t) for t in v[1]]
        out += [ticket_line("inbound", t) for t in v[2]]
        out += ["delivered %s %s" % (hexbytes(k, 16), bits(x)) for k, x in v[3].items()]
    p = os.path.join(d, "node_stats")
    if os.path.exists(p):
        v = load(p)
        assert isinstance(v, dict) and list(v.keys()) == STATS_KEYS, repr(v)
        out.append("stats " + " ".join(str(v[k]) for k in STATS_KEYS))
    p = os.path.join(d, "outbound_stamp_costs")
    if os.path.exists(p):
        for k, e in load(p).items():
            assert len(e) == 2 and isinstance(e[0], int), repr(e)
            out.append("cost %s %d %s" % (hexbytes(k, 16), e[0], bits(e[1])))
    p = os.path.join(d, "propagation_node_policies_v1")
    if os.path.exists(p):
        for k, e in load(p).items():
            assert len(e) == 3 and isinstance(e[0], int), repr(e)
            out.append("policy %s %d %s %s" % (hexbytes(k, 16), e[0], bits(e[1]), bits(e[2])))
    for name in ("local_deliveries", "locally_processed"):
        p = os.path.join(d, name)
        if os.path.exists(p):
            for k, x in load(p).items():
                out.append("%s %s %s" % (name, hexbytes(k, 32), bits(x)))
    print("\n".join(out))


def ticket(i, expires):
    return [list(range(i, i + 16)), [0x80 + i] * 16, expires]


def ticket_forms():
    t1, t2 = ticket(1, 1700000000.5), ticket(2, 1800000000.0)
    hash1 = tuple([0x81] * 16)
    forms = {
        "empty": [],
        "version5": [5],
        "map_inbound": {"inbound": [t1]},
        "map_positions": {0: 1, 2: [t1], 3: {hash1: 12.5}, 9: "skipped"},
        "map_bin_names": {b"outbound": [t2], b"inbound": [t1]},
        "snapshot_ticket_maps": [1, [{"expires": 1800000000, "destination_hash": t2[1], "token": t2[0]}], [t1]],
        "legacy": [t1, t2],
        "refuse_bin_token": [1, [], [[bytes(t1[0]), t1[1], t1[2]]], {}],
        "refuse_bin_token_legacy": [[bytes(t1[0]), t1[1], t1[2]]],
        "refuse_bin_delivery_key": [1, [], [], {bytes(16): 1.0}],
        "refuse_five": [1, [], [], {}, 0],
        "refuse_short_ticket": [[t1[0], t1[1]]],
        "refuse_duplicate": {"inbound": [t1], 2: [t2]},
    }
    for name, v in forms.items():
        print(name, msgpack.packb(v, use_bin_type=True).hex())


def field(h):
    v = msgpack.unpackb(bytes.fromhex(h), raw=False)
    assert isinstance(v, list) and len(v) == 2 and isinstance(v[1], bytes) and len(v[1]) == 16, repr(v)
    print(bits(v[0]), v[1].hex())


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "check":
        check(sys.argv[2])
    elif cmd == "ticket-forms":
        ticket_forms()
    elif cmd == "field":
        field(sys.argv[2])
    else:
        sys.exit("unknown command " + cmd)
