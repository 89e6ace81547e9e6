"""Independent display-name, announce-data and draft-signing code, written from the message
service's rules, for the message library's tests.

  names <n> <seed>  print n random names and their sanitised form (128 characters):
                    "<name utf-8 hex> <sanitised utf-8 hex>" ("-" for empty)
  delivery <hex>... decode delivery announce data; print "name=<hex or nil> cost=<int or nil> reserved=<list>"
  pn <hex>          decode propagation-node announce data; print its seven elements, one per line
  signed <public key hex> <ticket hex or -> <cost> <wire hex>...
                    check each signed message: the signature over its signed data, its id, and its
                    stamp (ticket stamp from the ticket, or work value at least the cost);
                    print "<id hex> <stamp kind>" per message
"""
import hashlib
import random
import sys
import unicodedata

import msgpack
import nacl.signing
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF


def sha256(data):
    return hashlib.sha256(data).digest()


# --- display names -------------------------------------------------------------------------

DROPPED_SINGLE = {0x061C, 0x200E, 0x200F, 0x034F, 0x180E, 0x2060, 0xFEFF,
                  0x00A9, 0x00AE, 0x203C, 0x2049, 0x2122, 0x2139, 0x3030, 0x303D, 0x3297, 0x3299}
DROPPED_RANGES = [(0x00, 0x1F), (0x7F, 0x9F), (0x202A, 0x202E), (0x2066, 0x2069), (0x206A, 0x206F),
                  (0xE000, 0xF8FF), (0xF0000, 0xFFFFD), (0x100000, 0x10FFFD), (0x200B, 0x200D),
                  (0xFE00, 0xFE0F), (0xE0100, 0xE01EF), (0x2190, 0x21FF), (0x2300, 0x23FF),
                  (0x2460, 0x24FF), (0x25A0, 0x27BF), (0x2934, 0x2935), (0x2B00, 0x2BFF),
                  (0x1F000, 0x1FAFF)]
SPACES = {0x20, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000} | set(range(0x2000, 0x200B))


def dropped(cp):
    return cp in DROPPED_SINGLE or any(lo <= cp <= hi for lo, hi in DROPPED_RANGES)


def one_pass(name, max_chars):
    if max_chars == 0:
        return ""
    out = []
    pending = False
    for ch in unicodedata.normalize("NFKC", name):
        cp = ord(ch)
        if dropped(cp):
            continue
        if cp in SPACES:
            if out:
                pending = True
            continue
        if pending:
            if max_chars - len(out) < 2:
                break
            out.append(" ")
            pending = False
        if len(out) == max_chars:
            break
        out.append(ch)
    return "".join(out)


def sanitize(name, max_chars):
    s = one_pass(name, max_chars)
    for _ in range(len(unicodedata.normalize("NFKD", s)) + 2):
        t = one_pass(s, max_chars)
        if t == s:
            return s
        s = t
    return ""


def assigned(cp):
    return not (0xD800 <= cp <= 0xDFFF) and unicodedata.category(chr(cp)) != "Cn"


POOLS = [
    (0x41, 0x7A), (0xC0, 0x24F), (0x370, 0x3FF), (0x400, 0x4FF), (0x591, 0x5F4), (0x600, 0x6FF),
    (0x900, 0x97F), (0x1100, 0x11FF), (0xAC00, 0xAC40), (0x3040, 0x30FF), (0x4E00, 0x4E40),
    (0x300, 0x36F), (0x1AB0, 0x1ACE), (0x20D0, 0x20F0), (0x200B, 0x200F), (0x2028, 0x206F),
    (0x00, 0x20), (0x7F, 0xA0), (0x2000, 0x200A), (0x1F300, 0x1F64F), (0x1F900, 0x1F9FF),
    (0x2190, 0x21FF), (0x2460, 0x24FF), (0x2100, 0x214F), (0x2150, 0x218B), (0xFB00, 0xFB4F),
    (0xFDF0, 0xFDFD), (0xFF01, 0xFF5E), (0xFE00, 0xFE0F), (0xE000, 0xE010), (0xF0000, 0xF0010),
    (0x3000, 0x3003), (0x3300, 0x33FF), (0x1D400, 0x1D4FF), (0xE0100, 0xE0110), (0x2B00, 0x2BFF),
]


def random_name(rng):
    out = []
    for _ in range(rng.randrange(0, 40)):
        while True:
            lo, hi = rng.choice(POOLS)
            cp = rng.randint(lo, hi)
            if assigned(cp):
                break
        out.append(chr(cp))
    return "".join(out)


def names(count, seed):
    rng = random.Random(seed)
    for _ in range(count):
        name = random_name(rng)
        print(name.encode().hex() or "-", sanitize(name, 128).encode().hex() or "-")


# --- announce data -------------------------------------------------------------------------

def delivery(data):
    value = msgpack.unpackb(data, raw=True, strict_map_key=False)
    assert isinstance(value, list) and len(value) == 3, value
    name, cost, reserved = value
    assert name is None or isinstance(name, bytes), name
    assert cost is None or (isinstance(cost, int) and 1 <= cost <= 254), cost
    print("name=" + ("nil" if name is None else name.hex()), "cost=" + ("nil" if cost is None else str(cost)),
          "reserved=" + repr(reserved))


def pn(data):
    value = msgpack.unpackb(data, raw=True, strict_map_key=False)
    assert isinstance(value, list) and len(value) == 7, value
    flag, timebase, state, transfer, sync, costs, meta = value
    assert flag is False
    assert isinstance(timebase, int) and isinstance(state, bool)
    assert isinstance(costs, list) and len(costs) == 3
    assert isinstance(meta, dict) and all(isinstance(v, bytes) for v in meta.values())
    print("timebase", timebase)
    print("state", state)
    print("transfer", transfer)
    print("sync", sync)
    print("costs", " ".join(str(c) for c in costs))
    print("meta", " ".join(f"{k}={v.hex()}" for k, v in sorted(meta.items())))


# --- signed messages -----------------------------------------------------------------------

def workblock(material, rounds):
    block = b""
    for i in range(rounds):
        salt = sha256(material + msgpack.packb(i))
        block += HKDF(algorithm=hashes.SHA256(), length=256, salt=salt, info=None).derive(material)
    return block


def stamp_value(block, stamp):
    return 256 - int.from_bytes(sha256(block + stamp), "big").bit_length()


def signed(public_key, ticket, cost, wires):
    verify_key = nacl.signing.VerifyKey(public_key)
    for wire in wires:
        destination, source, signature, payload = wire[:16], wire[16:32], wire[32:96], wire[96:]
        unpacker = msgpack.Unpacker(raw=True, strict_map_key=False)
        unpacker.feed(payload)
        count = unpacker.read_array_header()
        assert count in (4, 5) and payload[0] == 0x90 | count, count
        for _ in range(4):
            unpacker.skip()
        first_four_end = unpacker.tell()
        hashed = b"\x94" + payload[1:first_four_end]
        message_id = sha256(destination + source + hashed)
        verify_key.verify(destination + source + hashed + message_id, signature)
        kind = "none"
        if count == 5:
            stamp = unpacker.unpack()
            assert isinstance(stamp, bytes), stamp
            if len(stamp) == 16:
                assert stamp == sha256(ticket + message_id)[:16]
                kind = "ticket"
            else:
                assert len(stamp) == 32
                value = stamp_value(workblock(message_id, 3000), stamp)
                assert value >= cost, (value, cost)
                kind = "work"
        else:
            assert first_four_end == len(payload)
        print(message_id.hex(), kind)


def main():
    mode = sys.argv[1]
    if mode == "names":
        names(int(sys.argv[2]), int(sys.argv[3]))
    elif mode == "delivery":
        for data in sys.argv[2:]:
            delivery(bytes.fromhex(data))
    elif mode == "pn":
        pn(bytes.fromhex(sys.argv[2]))
    elif mode == "signed":
        ticket = b"" if sys.argv[3] == "-" else bytes.fromhex(sys.argv[3])
        signed(bytes.fromhex(sys.argv[2]), ticket, int(sys.argv[4]), [bytes.fromhex(w) for w in sys.argv[5:]])
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
