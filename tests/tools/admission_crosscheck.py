"""Independent admission records, written from the admission rules, for the relay library's tests.

  scope <identity hex> <node hex> <transient hex>
                      print the scope's map form and array form, as hex, one per line
  record <identity hex> <node hex> <transient hex> <message id hex> <received hex>
         <stored hex or -> <disposition> <committed_at>
                      print the record's map form and array form, as hex, one per line
  forms               print "<record> <case> <hex>" lines: the forms a reader must take or refuse
  suppression <identity hex> <node hex> <transient hex> <reason> <policy hex> <keys hex> <budget hex>
              <storage hex> <attempts> <last_failure> <next_retry> <expires_at>
                      print the suppression file of a ledger holding that one record, as hex
  suppression-forms   print "<case> <hex>" lines: whole suppression files a loader must take or refuse
  store-state <storage> <inbox>
                      build one admission store state per row of the store's state table on disk and
                      print "<row> <identity hex> <node hex> <transient hex>" lines
  store-verify <storage> <inbox> <anchor>
                      re-encode every record of the store, recompute the admission ids in their
                      names and the bootstrap file's name; print "ok <file>" or "bad <file> <why>"
  wires <seed> <count> <content bytes>
                      print "<wire hex> <message id hex>" lines: messages laid out as destination,
                      source, 64 signature bytes (random: the admission store does not verify them)
                      and the payload array [timestamp, title, content, fields]; the id is the
                      SHA-256 of destination, source and payload
"""
import hashlib
import os
import sys

import msgpack

SCOPE_FIELDS = ["identity", "node", "transient_id"]
RECORD_FIELDS = ["scope", "message_id", "received_wire_hash", "stored_message_wire_hash",
                 "disposition", "committed_at"]


def pack(value):
    return msgpack.packb(value, use_bin_type=True)


def scope_map(identity, node, transient):
    return {"identity": list(identity), "node": list(node), "transient_id": list(transient)}


def scope_array(identity, node, transient):
    return [list(identity), list(node), list(transient)]


def record_values(args):
    identity, node, transient, message_id, received = (bytes.fromhex(a) for a in args[:5])
    stored = None if args[5] == "-" else list(bytes.fromhex(args[5]))
    return identity, node, transient, list(message_id), list(received), stored, args[6], int(args[7])


def scope(args):
    values = [bytes.fromhex(a) for a in args]
    print(pack(scope_map(*values)).hex())
    print(pack(scope_array(*values)).hex())


def record(args):
    identity, node, transient, message_id, received, stored, disposition, committed_at = record_values(args)
    as_map = {"scope": scope_map(identity, node, transient), "message_id": message_id,
              "received_wire_hash": received, "stored_message_wire_hash": stored,
              "disposition": disposition, "committed_at": committed_at}
    as_array = [scope_array(identity, node, transient), message_id, received, stored, disposition,
                committed_at]
    print(pack(as_map).hex())
    print(pack(as_array).hex())


def forms():
    identity = bytes(range(16))
    node = bytes(range(120, 136))
    transient = bytes(range(200, 232))
    base = scope_map(identity, node, transient)
    out = []
    out.append(("scope", "by_name", base))
    out.append(("scope", "positions", {2: list(transient), 0: list(identity), 1: list(node)}))
    out.append(("scope", "bin_keys", {k.encode(): v for k, v in base.items()}))
    out.append(("scope", "bin_fields", {"identity": identity, "node": node, "transient_id": transient}))
    out.append(("scope", "unknown_key", dict(base, note="kept out")))
    out.append(("scope", "long_bin", dict(base, identity=identity + b"\xee\xee")))
    out.append(("scope", "array_3", scope_array(identity, node, transient)))
    out.append(("scope", "array_2", [list(identity), list(node)]))
    out.append(("scope", "array_4", scope_array(identity, node, transient) + [[]]))
    out.append(("scope", "bin_15", dict(base, node=node[:15])))
    out.append(("scope", "whole_bin", identity + node + transient))
    out.append(("scope", "duplicate", [("node", list(node)), ("identity", list(identity)),
                                       ("node", list(node)), ("transient_id", list(transient))]))

    message_id = list(range(32))
    received = [255 - i for i in range(32)]
    rec = {"scope": base, "message_id": message_id, "received_wire_hash": received,
           "stored_message_wire_hash": received, "disposition": "Committed", "committed_at": 1700000000}
    without_stored = {k: v for k, v in rec.items() if k != "stored_message_wire_hash"}
    out.append(("record", "by_name", rec))
    out.append(("record", "no_stored_hash", without_stored))
    out.append(("record", "nil_stored_hash", dict(rec, stored_message_wire_hash=None)))
    out.append(("record", "disposition_2", dict(rec, disposition=2)))
    out.append(("record", "disposition_map", dict(rec, disposition={"UserDeleted": None})))
    out.append(("record", "disposition_bin", dict(rec, disposition=b"Duplicate")))
    out.append(("record", "positions", {5: 1700000000, 4: "Committed", 0: scope_array(identity, node, transient),
                                        1: message_id, 2: received, 3: received}))
    out.append(("record", "disposition_4", dict(rec, disposition=4)))
    out.append(("record", "disposition_lower", dict(rec, disposition="committed")))
    out.append(("record", "disposition_map_2", dict(rec, disposition={"Committed": None, "Duplicate": None})))
    out.append(("record", "missing_committed_at", {k: v for k, v in rec.items() if k != "committed_at"}))
    out.append(("record", "array_5", [scope_array(identity, node, transient), message_id, received, received,
                                      "Committed"]))
    for kind, case, value in out:
        if isinstance(value, list) and value and isinstance(value[0], tuple):
            body = bytes([0x80 | len(value)]) + b"".join(pack(k) + pack(v) for k, v in value)
        else:
            body = pack(value)
        print(kind, case, body.hex())


SUPPRESSION_FIELDS = ["scope", "reason", "epochs", "attempts", "last_failure", "next_retry", "expires_at"]


def scope_key(identity, node, transient):
    return (tuple(identity), tuple(node), tuple(transient))


def suppression(args):
    identity, node, transient = (bytes.fromhex(a) for a in args[:3])
    reason = args[3]
    epochs = [list(bytes.fromhex(a)) for a in args[4:8]]
    attempts, last_failure, next_retry, expires_at = (int(a) for a in args[8:12])
    record = [scope_array(identity, node, transient), reason, epochs, attempts, last_failure, next_retry,
              expires_at]
    print(pack([{scope_key(identity, node, transient): record}]).hex())


def suppression_forms():
    identity = bytes(range(16))
    node = bytes(range(120, 136))
    transient = bytes([0x12, 0x34] + list(range(30)))
    key = pack(scope_array(identity, node, transient))
    epochs = [[1] * 32, [2] * 32, [3] * 32, [4] * 32]
    values = {"scope": scope_array(identity, node, transient), "reason": "StorageBusy", "epochs": epochs,
              "attempts": 3, "last_failure": 1000, "next_retry": 1300, "expires_at": 87400}

    def record_bytes(reason=None, attempts=None, count=7):
        parts = [pack(values["scope"]), reason if reason is not None else pack(values["reason"]), pack(epochs),
                 attempts if attempts is not None else pack(values["attempts"]), pack(values["last_failure"]),
                 pack(values["next_retry"]), pack(values["expires_at"])][:count]
        return bytes([0x90 | count]) + b"".join(parts)

    def file_of(entries):
        return b"\x91" + bytes([0x80 | len(entries)]) + b"".join(k + v for k, v in entries)

    out = []
    out.append(("array_form", file_of([(key, record_bytes())])))
    shuffled = {k: values[k] for k in reversed(SUPPRESSION_FIELDS)}
    out.append(("map_bin_keys_reordered_extra",
                file_of([(key, pack(dict({k.encode(): v for k, v in shuffled.items()}, note=[1, 2])))])))
    out.append(("map_positions", file_of([(key, pack({i: values[k] for i, k in enumerate(SUPPRESSION_FIELDS)}))])))
    out.append(("top_map", b"\x82" + pack("note") + pack(1) +
                pack("records") + bytes([0x81]) + key + record_bytes()))
    out.append(("top_map_position", b"\x81" + pack(0) + bytes([0x81]) + key + record_bytes()))
    for name, reason in [("reason_name", pack("StorageBusy")), ("reason_bin", pack(b"StorageBusy")),
                         ("reason_tag", pack(8)), ("reason_map", pack({"StorageBusy": None})),
                         ("reason_lower", pack("storagebusy")), ("reason_13", pack(13)),
                         ("reason_signed", b"\xd0\x08"), ("reason_float", pack(8.0)), ("reason_nil", pack(None)),
                         ("reason_map_value", pack({"StorageBusy": 1}))]:
        out.append((name, file_of([(key, record_bytes(reason=reason))])))
    out.append(("attempts_signed", file_of([(key, record_bytes(attempts=b"\xd1\x00\x03"))])))
    out.append(("attempts_65536", file_of([(key, record_bytes(attempts=pack(65536)))])))
    out.append(("record_of_6", file_of([(key, record_bytes(count=6))])))
    out.append(("empty_top", pack([])))
    out.append(("top_of_2", pack([{}, {}])))
    out.append(("top_bin", pack(b"\x80")))
    out.append(("records_array", pack([[]])))
    other_key = pack(scope_array(identity, node, bytes(32)))
    out.append(("key_mismatch", file_of([(other_key, record_bytes())])))
    out.append(("key_repeated", file_of([(key, record_bytes()), (key, record_bytes())])))
    out.append(("top_map_twice", b"\x82" + pack("records") + b"\x80" + pack(b"records") + b"\x80"))
    for name, body in out:
        print(name, body.hex())


def admission_id(identity, node, transient):
    return hashlib.sha256(pack(scope_map(identity, node, transient))).digest()


def store_state(storage, inbox):
    state = os.path.join(storage, "download-admission-v1")
    os.makedirs(state, exist_ok=True)
    os.makedirs(inbox, exist_ok=True)

    def write(path, data):
        with open(path, "wb") as f:
            f.write(data)

    def admission(row, n, disposition="Committed", body=True, archive="same", hook=True, committed_at=1000,
                  message=None, intent=True, commit=None, commit_record=None, tombstone=False, intent_version=1):
        identity = bytes([n] * 16)
        node = bytes([0x40 + n] * 16)
        transient = bytes([n, 0x99] + [0] * 30)
        aid = admission_id(identity, node, transient)
        wire = message if message is not None else b"wire image of row " + row.encode()
        mid = hashlib.sha256(wire).digest()
        body_path = os.path.join(inbox, mid.hex() + ".epm") if body else None
        record = {"scope": scope_map(identity, node, transient), "message_id": list(mid),
                  "received_wire_hash": list(hashlib.sha256(wire).digest()),
                  "stored_message_wire_hash": list(hashlib.sha256(wire).digest()) if body else None,
                  "disposition": disposition, "committed_at": committed_at}
        the_intent = {"version": 1, "admission_id": list(aid), "record": record, "body_path": body_path,
                      "hook_event": list(aid) if hook else None}
        if body and archive == "same":
            write(body_path, wire)
        elif body and archive == "other":
            write(body_path, wire + b"!")
        if intent:
            write(os.path.join(state, aid.hex() + ".intent"), pack(dict(the_intent, version=intent_version)))
        if commit is not None:
            committed = dict(the_intent, record=dict(record, **(commit_record or {})))
            data = pack({"intent": committed, "hook_completed": commit}) if commit != "garbage" else b"\x82\xc1"
            write(os.path.join(state, aid.hex() + ".commit"), data)
        if tombstone:
            write(os.path.join(state, identity.hex() + "-" + mid.hex() + ".deleted"),
                  pack({"version": 1, "identity": list(identity), "message_id": list(mid), "deleted_at": 5}))
        print(row, identity.hex(), node.hex(), transient.hex())

    admission("nothing", 1, intent=False)
    admission("intent_rolls_forward", 2)
    admission("intent_receipt_rolls_forward", 3, disposition="PolicyDiscard", body=False, hook=False)
    admission("intent_archive_differs", 4, archive="other")
    admission("intent_archive_missing", 5, archive="none")
    admission("commit_with_same_intent", 6, commit=True)
    admission("commit_only", 7, intent=False, commit=False)
    admission("commit_and_newer_intent", 8, commit=True, commit_record={"committed_at": 999})
    admission("commit_and_failing_intent", 9, commit=False, commit_record={"committed_at": 999}, intent_version=2)
    admission("commit_fails_intent_fails", 10, archive="none", commit=False)
    admission("commit_fails_intent_passes", 11, commit="garbage")
    admission("tombstoned_committed", 12, tombstone=True)
    admission("tombstoned_receipt", 13, disposition="UserDeleted", body=False, hook=False, tombstone=True)


def store_verify(storage, inbox, anchor):
    state = os.path.join(storage, "download-admission-v1")
    boot = pack([1, storage, inbox])
    name = "download-admission-" + hashlib.sha256(boot).hexdigest() + ".bootstrap"
    path = os.path.join(anchor, name)
    if os.path.exists(path) and open(path, "rb").read() == boot:
        print("ok", name)
    else:
        print("bad", name, "missing-or-different")
    for entry in sorted(os.listdir(state)):
        data = open(os.path.join(state, entry), "rb").read()
        try:
            value = msgpack.unpackb(data, raw=False, strict_map_key=False)
        except Exception as e:  # noqa: BLE001 - any damage is reported as such
            print("bad", entry, "unreadable:" + type(e).__name__)
            continue
        if pack(value) != data:
            print("bad", entry, "re-encoding-differs")
            continue
        if entry.endswith(".intent") or entry.endswith(".commit"):
            intent = value if entry.endswith(".intent") else value["intent"]
            scope = intent["record"]["scope"]
            aid = hashlib.sha256(pack({"identity": scope["identity"], "node": scope["node"],
                                       "transient_id": scope["transient_id"]})).digest()
            if entry != aid.hex() + entry[-7:] or bytes(intent["admission_id"]) != aid:
                print("bad", entry, "admission-id")
                continue
        if entry == "receipt-pruning-v1":
            if value[0] != 1 or any(bytes(aid) != hashlib.sha256(pack(scope)).digest() for scope, aid in value[1]):
                print("bad", entry, "journal-ids")
                continue
        print("ok", entry)


def wires(seed, count, content_bytes):
    import random
    rng = random.Random(int(seed))
    for n in range(int(count)):
        destination = bytes(rng.getrandbits(8) for _ in range(16))
        source = bytes(rng.getrandbits(8) for _ in range(16))
        signature = bytes(rng.getrandbits(8) for _ in range(64))
        content = bytes(rng.getrandbits(8) for _ in range(int(content_bytes)))
        payload = msgpack.packb([1700000000.0 + n, b"title %d" % n, content, {}], use_bin_type=True)
        print((destination + source + signature + payload).hex(),
              hashlib.sha256(destination + source + payload).hexdigest())


def main():
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "scope":
        scope(args)
    elif cmd == "record":
        record(args)
    elif cmd == "forms":
        forms()
    elif cmd == "suppression":
        suppression(args)
    elif cmd == "suppression-forms":
        suppression_forms()
    elif cmd == "store-state":
        store_state(*args)
    elif cmd == "store-verify":
        store_verify(*args)
    elif cmd == "wires":
        wires(*args)
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main()
