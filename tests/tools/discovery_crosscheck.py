"""Independent discovery data, written from the announce data and record rules, for the transport
library's and the status tool's tests.

  keys <hex>             the map's keys in encoded order, one line, separated by blanks
  record <dir> <json>    write one discovered-interface record into <dir>, named by its discovery
                         hash; <json> gives the fields ("transport_id" and "network_id" as hex,
                         absent optional fields left out, "stamp" as hex, "drop": keys not to
                         write at all); prints the file name
"""
import hashlib
import json
import os
import sys

import msgpack

ORDER = ["type", "transport", "name", "transport_id", "network_id", "hops", "value", "stamp",
         "latitude", "longitude", "height", "reachable_on", "port", "ifac_netname", "ifac_netkey",
         "frequency", "bandwidth", "sf", "cr", "modulation", "channel", "discovered", "last_heard",
         "heard_count"]
ALWAYS = {"type": "TCPServerInterface", "transport": False, "name": "", "hops": 0, "value": 0,
          "stamp": "00" * 32, "latitude": None, "longitude": None, "height": None,
          "discovered": 0, "last_heard": 0, "heard_count": 1}


def keys(args):
    value = msgpack.unpackb(bytes.fromhex(args[0]), raw=False, strict_map_key=False,
                            object_pairs_hook=lambda pairs: [k for k, _ in pairs])
    print(" ".join(str(k) for k in value))


def record(args):
    directory, fields = args[0], json.loads(args[1])
    full = dict(ALWAYS)
    full.update(fields)
    for key in full.pop("drop", []):
        full.pop(key, None)
    pairs = []
    for key in ORDER:
        if key not in full:
            continue
        value = full[key]
        if key == "stamp":
            value = bytes.fromhex(value)
        pairs.append((key, value))
    packer = msgpack.Packer(use_bin_type=True)
    body = packer.pack_map_header(len(pairs))
    for key, value in pairs:
        body += packer.pack(key) + packer.pack(value)
    name = hashlib.sha256((full.get("transport_id", "0" * 32) + full["name"]).encode()).hexdigest()
    with open(os.path.join(directory, name), "wb") as f:
        f.write(body)
    print(name)


if __name__ == "__main__":
    {"keys": keys, "record": record}[sys.argv[1]](sys.argv[2:])
