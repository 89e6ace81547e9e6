"""Independent relay store records, written from the store's record rules, for the relay library's
tests.

  reencode <hex>...   for each record, "same" when packing what was unpacked gives the same bytes,
                      else "differs <repacked hex>"
  manifest <admission hex> <transient hex> <content hex> <destination hex> <size> <stamp value>
           <stored_at as a hexadecimal float> <stamped 0/1> <origin> <protocol>
                      print the manifest map built here, as hex
  forms               print "<record> <case> <hex>" lines: one manifest (and index) in the forms a
                      reader must take or refuse
"""
import sys

import msgpack

MANIFEST_FIELDS = ["version", "admission_id", "transient_id", "content_hash", "destination", "size",
                   "stamp_value", "stored_at", "stamped", "origin", "protocol", "publication"]


def manifest_map(admission, transient, content, destination, size, stamp_value, stored_at, stamped,
                 origin, protocol):
    return {
        "version": 2,
        "admission_id": list(admission),
        "transient_id": list(transient),
        "content_hash": list(content),
        "destination": list(destination),
        "size": size,
        "stamp_value": stamp_value,
        "stored_at": stored_at,
        "stamped": stamped,
        "origin": origin,
        "protocol": protocol,
        "publication": "Committed",
    }


def pack(value):
    return msgpack.packb(value, use_bin_type=True)


def reencode(args):
    for h in args:
        b = bytes.fromhex(h)
        again = pack(msgpack.unpackb(b, raw=False, strict_map_key=False))
        print("same" if again == b else "differs " + again.hex())


def manifest(args):
    m = manifest_map(bytes.fromhex(args[0]), bytes.fromhex(args[1]), bytes.fromhex(args[2]),
                     bytes.fromhex(args[3]), int(args[4]), int(args[5]), float.fromhex(args[6]),
                     args[7] == "1", args[8], args[9])
    print(pack(m).hex())


def forms():
    base = manifest_map(bytes(range(16)), bytes(range(100, 132)), bytes(range(200, 232)),
                        bytes([0xff] * 16), 1234, 12, 7.25, True, "ValidatedPropagation",
                        "StampedPropagation")
    cases = []

    def add(record, name, data):
        cases.append((record, name, data))

    def variant(**changes):
        m = dict(base)
        m.update(changes)
        return m

    add("EntryManifest", "map", pack(base))
    add("EntryManifest", "array", pack([base[f] for f in MANIFEST_FIELDS]))
    add("EntryManifest", "positions", pack({i: base[f] for i, f in enumerate(MANIFEST_FIELDS)}))
    add("EntryManifest", "bin_keys", pack({f.encode(): base[f] for f in MANIFEST_FIELDS}))
    add("EntryManifest", "extra_note", pack(variant(note="kept for later")))
    add("EntryManifest", "enums_by_index", pack(variant(origin=0, protocol=0, publication=0)))
    add("EntryManifest", "enums_as_maps", pack(variant(origin={"ValidatedPropagation": None},
                                                       publication={"Committed": None})))
    add("EntryManifest", "bytes_as_bin", pack(variant(admission_id=bytes(range(16)),
                                                      content_hash=bytes(range(200, 232)))))
    add("EntryManifest", "integral_stored_at", pack(variant(stored_at=7)))
    no_publication = dict(base)
    del no_publication["publication"]
    add("EntryManifest", "missing_publication", pack(no_publication))
    # The first key, "version", re-encoded as a signed 8-bit integer 0.
    m = pack(base)
    key = pack("version")
    assert m[1:1 + len(key)] == key
    add("EntryManifest", "signed_form_key", m[:1] + b"\xd0\x00" + m[1 + len(key):])
    # A thirteen-entry map whose last entry repeats "version".
    dup = pack(base)
    add("EntryManifest", "duplicate_version", b"\xde\x00\x0d" + dup[1:] + pack("version") + pack(2))
    add("EntryManifest", "enum_index_2", pack(variant(origin=2)))
    add("EntryManifest", "enum_boolean", pack(variant(origin=True)))
    add("EntryManifest", "enum_unknown_name", pack(variant(protocol="Stamped")))
    add("EntryManifest", "hash_bin_33", pack(variant(content_hash=bytes(33))))
    add("EntryManifest", "stamped_integer", pack(variant(stamped=1)))
    add("EntryManifest", "stamp_value_256", pack(variant(stamp_value=256)))
    # The note holds arrays nested so that the record reaches 1,024 and 1,025 levels.
    body = pack(base)
    note = pack("note")
    header = b"\x8d" + body[1:] + note
    add("EntryManifest", "nesting_1024", header + b"\x91" * 1022 + b"\x90")
    add("EntryManifest", "nesting_1025", header + b"\x91" * 1023 + b"\x90")
    index = {"version": 2, "object": "name", "manifest_hash": list(range(32))}
    add("ActiveIndex", "map", pack(index))
    add("ActiveIndex", "object_as_bin", pack(dict(index, object=b"name")))
    add("ActiveIndex", "array_of_2", pack([2, "name"]))
    add("ActiveIndex", "array_of_4", pack([2, "name", list(range(32)), 0]))
    add("ActiveIndex", "object_not_utf8", pack(dict(index, object=b"\xff")))
    deletion = {"version": 2, "object": "name", "content_hash": list(range(32)),
                "transient_id": list(range(100, 132))}
    add("DeletionRecord", "map", pack(deletion))
    add("DeletionRecord", "array_of_3", pack([2, "name", list(range(32))]))
    add("DeletionRecord", "hash_array_31", pack(dict(deletion, content_hash=list(range(31)))))
    add("DeletionRecord", "hash_byte_256", pack(dict(deletion, content_hash=[256] + list(range(31)))))
    for record, name, data in cases:
        print(record, name, data.hex())


def main():
    mode = sys.argv[1]
    if mode == "reencode":
        reencode(sys.argv[2:])
    elif mode == "manifest":
        manifest(sys.argv[2:])
    elif mode == "forms":
        forms()
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
