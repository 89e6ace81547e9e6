#!/usr/bin/python3
"""Independent peer for the control RPC tests.

  rpc_peer.py vectors                      request/response MessagePack made by Python's msgpack
  rpc_peer.py listener KEYHEX tcp|unix     serve one exchange with multiprocessing.connection
  rpc_peer.py modern KEYHEX tcp|unix       serve one exchange with this script's own server
                                           (modern "{sha256}" challenge, written with hmac/hashlib)
  rpc_peer.py client KEYHEX PORT           ask {"get": "link_count"} with multiprocessing.connection
                                           and print "reply <answer>" or "auth failed"
  rpc_peer.py canned KEYHEX tcp|unix INSTANCE ANSWER
                                           a fake daemon's control endpoint (multiprocessing.connection;
                                           unix binds the abstract name "cvn/INSTANCE/rpc"): answers one
                                           request with the canned value ANSWER (see canned_answers)
  rpc_peer.py silent KEYHEX tcp|unix INSTANCE
                                           the same endpoint, which reads the request and never answers

  rpc_peer.py daemon KEYHEX INSTANCE [ANSWERS]
                                           a fake daemon for attaching clients: the control name
                                           "cvn/INSTANCE/rpc" (multiprocessing.connection) answers
                                           interface-statistics requests, all of them or only the
                                           first ANSWERS (later ones are read and never answered),
                                           and the packet name "cvn/INSTANCE" takes any number of
                                           connections, writes each one greeting frame and prints
                                           every frame it reads; see serve_daemon for its lines

  rpc_peer.py ask legacy|modern KEYHEX tcp PORT|unix NAMEHEX
                                           one connection per request of the request table, with
                                           multiprocessing.connection's client (legacy) or this
                                           script's own client (modern "{sha256}" answers and
                                           challenge); prints "reply NAME <answer>" per request,
                                           "keys NAME <count>,..." for each interface of an
                                           interface-statistics answer, or "auth failed" and stops

  rpc_peer.py path KEYHEX INSTANCE DESTHEX
                                           a client of a running daemon's control name
                                           "cvn/INSTANCE/rpc" (multiprocessing.connection): asks for a
                                           path to DESTHEX (15 s), prints "reply request_path <answer>",
                                           then reads the path table and prints "row <hash hex>" per row
  rpc_peer.py blackhole KEYHEX INSTANCE IDHEX
                                           the same client: blackholes IDHEX for good with the reason
                                           "spam", prints "reply blackhole <answer>", then prints
                                           "listed <hash hex>" per identity of the blackholed list

A server prints its address as its first line ("tcp PORT" or "unix NAMEHEX" for an abstract
name without its leading zero byte), serves one connection, then prints "served", "auth failed"
or "error ..." and exits.
"""
import hashlib
import hmac
import os
import signal
import socket
import struct
import sys

import msgpack

DEST = bytes(range(16))
PACKET = b"\xaa" * 32
IDENT = b"\x11" * 16


def request_table():
    """(name, dict) in the order and shape the client writes them."""
    return [
        ("path_table_nil", {"get": "path_table", "max_hops": None}),
        ("path_table_7", {"get": "path_table", "max_hops": 7}),
        ("interface_stats", {"get": "interface_stats"}),
        ("rate_table", {"get": "rate_table"}),
        ("next_hop_if_name", {"get": "next_hop_if_name", "destination_hash": DEST}),
        ("next_hop", {"get": "next_hop", "destination_hash": DEST}),
        ("request_path", {"request": "path", "destination_hash": DEST, "timeout": 15.0}),
        ("request_path_nil", {"request": "path", "destination_hash": DEST, "timeout": None}),
        ("first_hop_timeout", {"get": "first_hop_timeout", "destination_hash": DEST}),
        ("link_count", {"get": "link_count"}),
        ("packet_rssi", {"get": "packet_rssi", "packet_hash": PACKET}),
        ("packet_snr", {"get": "packet_snr", "packet_hash": PACKET}),
        ("packet_q", {"get": "packet_q", "packet_hash": PACKET}),
        ("blackholed_identities", {"get": "blackholed_identities"}),
        ("is_blackholed", {"get": "is_blackholed", "identity_hash": IDENT}),
        ("drop_path", {"drop": "path", "destination_hash": DEST}),
        ("drop_all_via", {"drop": "all_via", "destination_hash": DEST}),
        ("drop_path_table", {"drop": "path_table"}),
        ("drop_recent_announces", {"drop": "recent_announces"}),
        ("drop_announce_queues", {"drop": "announce_queues"}),
        ("blackhole", {"blackhole_identity": IDENT, "until": 1700000000.5, "reason": "spam"}),
        ("blackhole_nil", {"blackhole_identity": IDENT, "until": None, "reason": None}),
        ("unblackhole", {"unblackhole_identity": IDENT}),
        ("destination_data_used", {"destination_data": "used", "destination_hash": DEST}),
        ("destination_data_retain", {"destination_data": "retain", "destination_hash": DEST}),
        ("identity_data_retain", {"identity_data": "retain", "identity_hash": IDENT}),
        ("destination_data_unretain", {"destination_data": "unretain", "destination_hash": DEST}),
    ]


def path_rows():
    return [
        {"hash": DEST, "timestamp": 1700000000.25, "via": IDENT, "hops": 3, "expires": 1700600000,
         "interface": "TCPInterface[peer]"},
        {"hash": b"\x01\x02\x03", "timestamp": 5, "via": None, "hops": 300, "interface": 7},
    ]


def interface_stats():
    return {
        "interfaces": [
            {"name": "AutoInterface[Default]", "short_name": "Default", "type": "AutoInterface",
             "rxb": 1000, "txb": 2000, "rxs": 10, "txs": 20, "status": True, "mode": 3,
             "bitrate": 10000000, "mtu": 1064, "clients": 2, "announce_queue": None,
             "held_announces": 1, "incoming_announce_frequency": 0.5, "ifac_signature": b"\x05\x06",
             "ifac_size": 8, "ifac_netname": "net", "announce_cap": 2, "tx_drops": 4},
            {"id": 9, "name": "Serial", "rx_bytes": 5, "online": True, "mode": "Gateway", "role": "spawned",
             "mtu": -1, "blocked_ips": 3, "announce_rate_grace": 2, "burst_active": True,
             "burst_activated": 12},
        ],
        "rxb": 1005, "txb": 2000, "rxs": 10, "txs": 20, "rss": 123456,
    }


def rate_rows():
    return [{"hash": DEST, "rate": 2, "last": 1700000000.5, "rate_violations": 4, "blocked_until": 0,
             "timestamps": [1.5, 2, "x", None]}]


def blackhole_dict():
    return {IDENT: {"source": PACKET, "until": None, "reason": "spam"}, "0a0B": {"until": 7}}


def response_table():
    return [
        ("path_table", path_rows()),
        ("interface_stats", interface_stats()),
        ("rate_table", rate_rows()),
        ("blackhole_dict", blackhole_dict()),
        ("blackhole_list", [{"identity_hash": IDENT, "source": 5, "until": 1.25, "reason": "r"}]),
        ("error", {"error": "destination not found"}),
    ]


def vectors():
    for name, value in request_table():
        print("request", name, msgpack.packb(value, use_bin_type=True).hex())
    for name, value in response_table():
        print("response", name, msgpack.packb(value, use_bin_type=True).hex())


def canonical(value):
    """A stable text of a decoded value, for the client test to compare."""
    if isinstance(value, dict):
        return "{" + ", ".join(canonical(k) + ": " + canonical(v) for k, v in value.items()) + "}"
    if isinstance(value, (bytes, bytearray)):
        return "b:" + bytes(value).hex()
    if isinstance(value, list):
        return "[" + ", ".join(canonical(v) for v in value) + "]"
    return repr(value)


def answer(request_bytes):
    request = msgpack.unpackb(request_bytes, raw=False)
    if request.get("get") == "next_hop_if_name":
        reply = canonical(request)
    elif request.get("get") == "path_table":
        reply = path_rows()
    elif request.get("get") == "interface_stats":
        reply = interface_stats()
    else:
        reply = {"error": "unsupported in peer"}
    return msgpack.packb(reply, use_bin_type=True)


def make_socket(family_word):
    if family_word == "tcp":
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind(("127.0.0.1", 0))
        return s, "tcp %d" % s.getsockname()[1]
    name = b"cvn-rpc-peer-" + os.urandom(8).hex().encode()
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(b"\0" + name)
    return s, "unix " + name.hex()


def serve_listener(key, family_word):
    from multiprocessing.connection import Listener, AuthenticationError
    if family_word == "tcp":
        listener = Listener(("127.0.0.1", 0), family="AF_INET", authkey=key)
        print("tcp %d" % listener.address[1], flush=True)
    else:
        name = "\0cvn-rpc-peer-" + os.urandom(8).hex()
        listener = Listener(name, family="AF_UNIX", authkey=key)
        print("unix " + name[1:].encode().hex(), flush=True)
    try:
        conn = listener.accept()
    except AuthenticationError:
        print("auth failed", flush=True)
        return
    conn.send_bytes(answer(conn.recv_bytes(1 << 20)))
    conn.close()
    print("served", flush=True)


# --- this script's own server, written from the wire description (modern challenge) -------------

def recv_exact(conn, n):
    buf = b""
    while len(buf) < n:
        chunk = conn.recv(n - len(buf))
        if not chunk:
            raise EOFError("early end of stream")
        buf += chunk
    return buf


def recv_frame(conn, limit):
    (n,) = struct.unpack("!i", recv_exact(conn, 4))
    if n == -1:
        (n,) = struct.unpack("!Q", recv_exact(conn, 8))
    if n < 0 or n > limit:
        raise ValueError("bad frame length %d" % n)
    return recv_exact(conn, n)


def send_frame(conn, payload):
    conn.sendall(struct.pack("!i", len(payload)) + payload)


def response_to(key, message):
    if len(message) > 7 and message[:8] == b"{sha256}":
        return b"{sha256}" + hmac.new(key, message, hashlib.sha256).digest()
    return hmac.new(key, message, hashlib.md5).digest()


def answer_ok(key, challenge, reply):
    if len(reply) > 7 and reply[:8] == b"{sha256}":
        return len(reply) == 40 and hmac.compare_digest(reply[8:], hmac.new(key, challenge, hashlib.sha256).digest())
    return len(reply) == 16 and hmac.compare_digest(reply, hmac.new(key, challenge, hashlib.md5).digest())


def serve_modern(key, family_word):
    s, address = make_socket(family_word)
    s.listen(1)
    print(address, flush=True)
    conn, _ = s.accept()
    challenge = b"{sha256}" + os.urandom(40)
    send_frame(conn, b"#CHALLENGE#" + challenge)
    if not answer_ok(key, challenge, recv_frame(conn, 256)):
        send_frame(conn, b"#FAILURE#")
        print("auth failed", flush=True)
        return
    send_frame(conn, b"#WELCOME#")
    theirs = recv_frame(conn, 256)
    if not theirs.startswith(b"#CHALLENGE#"):
        print("auth failed", flush=True)
        return
    message = theirs[len(b"#CHALLENGE#"):]
    if len(message) != 48:
        print("error client challenge of %d bytes" % len(message), flush=True)
        return
    send_frame(conn, response_to(key, message))
    if recv_frame(conn, 256) != b"#WELCOME#":
        print("auth failed", flush=True)
        return
    send_frame(conn, answer(recv_frame(conn, 1 << 20)))
    conn.close()
    print("served", flush=True)


def ask_link_count(key, port):
    from multiprocessing.connection import Client, AuthenticationError
    try:
        conn = Client(("127.0.0.1", port), family="AF_INET", authkey=key)
    except AuthenticationError:
        print("auth failed", flush=True)
        return
    conn.send_bytes(msgpack.packb({"get": "link_count"}, use_bin_type=True))
    print("reply " + canonical(msgpack.unpackb(conn.recv_bytes(1 << 24), raw=False)), flush=True)
    conn.close()


# --- clients of a server under test (one request per connection) ---------------------------------

def client_address(family_word, address):
    if family_word == "tcp":
        return ("127.0.0.1", int(address)), "AF_INET"
    return "\0" + bytes.fromhex(address).decode(), "AF_UNIX"


def legacy_exchange(key, family_word, address, request_bytes):
    """multiprocessing.connection's own client; None when authentication fails."""
    from multiprocessing.connection import Client, AuthenticationError
    where, family = client_address(family_word, address)
    try:
        conn = Client(where, family=family, authkey=key)
    except AuthenticationError:
        return None
    conn.send_bytes(request_bytes)
    reply = conn.recv_bytes(1 << 24)
    conn.close()
    return reply


def modern_exchange(key, family_word, address, request_bytes):
    """This script's client with modern answers and a modern challenge; None when authentication fails."""
    if family_word == "tcp":
        conn = socket.create_connection(("127.0.0.1", int(address)))
    else:
        conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        conn.connect(b"\0" + bytes.fromhex(address))
    try:
        theirs = recv_frame(conn, 256)
        if not theirs.startswith(b"#CHALLENGE#"):
            return None
        message = theirs[len(b"#CHALLENGE#"):]
        if not message.startswith(b"{sha256}"):
            raise ValueError("server challenge is not in the modern form")
        send_frame(conn, response_to(key, message))
        if recv_frame(conn, 256) != b"#WELCOME#":
            return None
        challenge = b"{sha256}" + os.urandom(40)
        send_frame(conn, b"#CHALLENGE#" + challenge)
        if not answer_ok(key, challenge, recv_frame(conn, 256)):
            send_frame(conn, b"#FAILURE#")
            return None
        send_frame(conn, b"#WELCOME#")
        send_frame(conn, request_bytes)
        return recv_frame(conn, 1 << 24)
    finally:
        conn.close()


def ask_all(form, key, family_word, address):
    exchange = legacy_exchange if form == "legacy" else modern_exchange
    for name, request in request_table():
        reply = exchange(key, family_word, address, msgpack.packb(request, use_bin_type=True))
        if reply is None:
            print("auth failed", flush=True)
            return
        value = msgpack.unpackb(reply, raw=False, strict_map_key=False)
        if isinstance(value, dict) and isinstance(value.get("interfaces"), list):
            print("keys %s %s" % (name, ",".join(str(len(i)) for i in value["interfaces"])), flush=True)
        print("reply %s %s" % (name, canonical(value)), flush=True)
def ask_path(key, instance, dest):
    """Requests a path from a real daemon, then lists its path table."""
    address = ("cvn/%s/rpc" % instance).encode().hex()
    request = {"request": "path", "destination_hash": dest, "timeout": 15.0}
    reply = legacy_exchange(key, "unix", address, msgpack.packb(request, use_bin_type=True))
    if reply is None:
        print("auth failed", flush=True)
        return
    print("reply request_path %s" % canonical(msgpack.unpackb(reply, raw=False)), flush=True)
    table = {"get": "path_table", "max_hops": None}
    reply = legacy_exchange(key, "unix", address, msgpack.packb(table, use_bin_type=True))
    for row in msgpack.unpackb(reply, raw=False, strict_map_key=False) or []:
        print("row %s" % bytes(row["hash"]).hex(), flush=True)


def ask_blackhole(key, instance, identity):
    """Adds a local blackhole entry on a real daemon, then lists its blackholed identities."""
    address = ("cvn/%s/rpc" % instance).encode().hex()
    request = {"blackhole_identity": identity, "until": None, "reason": "spam"}
    reply = legacy_exchange(key, "unix", address, msgpack.packb(request, use_bin_type=True))
    if reply is None:
        print("auth failed", flush=True)
        return
    print("reply blackhole %s" % canonical(msgpack.unpackb(reply, raw=False)), flush=True)
    listing = {"get": "blackholed_identities"}
    reply = legacy_exchange(key, "unix", address, msgpack.packb(listing, use_bin_type=True))
    for hash_ in msgpack.unpackb(reply, raw=False, strict_map_key=False) or {}:
        print("listed %s" % bytes(hash_).hex(), flush=True)


# --- a fake daemon's control endpoint: canned answers, or none at all ------------------------------

def canned_answers():
    answers = dict(response_table())
    answers["first_hop_timeout"] = 6.0
    # What something hostile on the control port might say: terminal escapes and a long tail.
    answers["hostile_error"] = {"error": "\x1b]0;owned\x07\u009bdenied " + "e" * 3000}
    return answers


def fake_daemon_listener(key, family_word, instance):
    from multiprocessing.connection import Listener
    if family_word == "tcp":
        listener = Listener(("127.0.0.1", 0), family="AF_INET", authkey=key)
        print("tcp %d" % listener.address[1], flush=True)
    else:
        name = "\0cvn/%s/rpc" % instance
        listener = Listener(name, family="AF_UNIX", authkey=key)
        print("unix " + name[1:].encode().hex(), flush=True)
    return listener


def serve_fake_daemon(args):
    """Prints "request <canonical request>" once it has the request, then "served", or, when
    silent, "silent" and "closed" once the client hangs up."""
    from multiprocessing.connection import AuthenticationError
    mode, key, family_word, instance = args[0], bytes.fromhex(args[1]), args[2], args[3]
    listener = fake_daemon_listener(key, family_word, instance)
    try:
        conn = listener.accept()
    except AuthenticationError:
        print("auth failed", flush=True)
        return
    request = msgpack.unpackb(conn.recv_bytes(1 << 20), raw=False)
    print("request " + canonical(request), flush=True)
    if mode == "silent":
        print("silent", flush=True)
        try:
            conn.recv_bytes()
        except (EOFError, OSError):
            pass
        print("closed", flush=True)
        return
    conn.send_bytes(msgpack.packb(canned_answers()[args[4]], use_bin_type=True))
    conn.close()
    print("served", flush=True)


# --- a fake daemon that programs attach to: control name and packet name of one instance ----------

HDLC_FLAG = 0x7E
HDLC_ESC = 0x7D


def hdlc_frame(payload):
    """Written from the framing description: flag, payload with flag and escape bytes escaped, flag."""
    out = bytearray([HDLC_FLAG])
    for b in payload:
        if b in (HDLC_FLAG, HDLC_ESC):
            out += bytes([HDLC_ESC, b ^ 0x20])
        else:
            out.append(b)
    out.append(HDLC_FLAG)
    return bytes(out)


def hdlc_frames(buffer):
    """Complete frames in `buffer` (unescaped, empty ones dropped) and the unfinished rest."""
    frames = []
    while True:
        start = buffer.find(bytes([HDLC_FLAG]))
        if start < 0:
            return frames, b""
        end = buffer.find(bytes([HDLC_FLAG]), start + 1)
        if end < 0:
            return frames, buffer[start:]
        body, buffer, i, frame = buffer[start + 1:end], buffer[end:], 0, bytearray()
        while i < len(body):
            if body[i] == HDLC_ESC and i + 1 < len(body):
                frame.append(body[i + 1] ^ 0x20)
                i += 2
            else:
                frame.append(body[i])
                i += 1
        if frame:
            frames.append(bytes(frame))


def greeting():
    """Longer than one 8,192-byte read, with flag and escape bytes inside."""
    return bytes(i % 256 for i in range(10000))


def say(lock, line):
    with lock:
        print(line, flush=True)


def daemon_control(listener, answers, lock):
    import threading
    from multiprocessing.connection import AuthenticationError
    served = [0]

    def one(conn):
        try:
            conn.recv_bytes(1 << 20)
            if answers is not None and served[0] >= answers:
                say(lock, "control silent")
                try:
                    conn.recv_bytes()
                except (EOFError, OSError):
                    pass
                say(lock, "control closed")
                return
            served[0] += 1
            conn.send_bytes(msgpack.packb(interface_stats(), use_bin_type=True))
            say(lock, "control answered")
        except (EOFError, OSError):
            pass
        finally:
            conn.close()

    while True:
        try:
            conn = listener.accept()
        except AuthenticationError:
            say(lock, "auth failed")
            continue
        except (EOFError, OSError):
            continue
        threading.Thread(target=one, args=(conn,), daemon=True).start()


def daemon_packets(conn, lock):
    say(lock, "packet connected")
    pending = b""
    try:
        conn.sendall(hdlc_frame(greeting()))
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                break
            frames, pending = hdlc_frames(pending + chunk)
            for frame in frames:
                say(lock, "frame " + frame.hex())
    except OSError:
        pass
    finally:
        conn.close()
    say(lock, "packet closed")


def serve_daemon(key, instance, answers):
    """Prints "ready" and "greeting LEN" (the greeting's framed length) once both names are bound,
    then for each control connection "control answered", "control silent" (followed by "control
    closed" when the client hangs up) or "auth failed", and for each packet connection "packet
    connected", "frame HEX" per frame read and "packet closed". Runs until it is killed."""
    import threading
    from multiprocessing.connection import Listener
    lock = threading.Lock()
    control = Listener("\0cvn/%s/rpc" % instance, family="AF_UNIX", authkey=key)
    packets = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    packets.bind(("\0cvn/%s" % instance).encode())
    packets.listen(8)
    threading.Thread(target=daemon_control, args=(control, answers, lock), daemon=True).start()
    say(lock, "ready")
    say(lock, "greeting %d" % len(hdlc_frame(greeting())))
    while True:
        conn, _ = packets.accept()
        threading.Thread(target=daemon_packets, args=(conn, lock), daemon=True).start()


def main():
    signal.alarm(60)  # never outlive a test that gave up on us
    mode = sys.argv[1]
    if mode == "vectors":
        vectors()
        return
    if mode == "ask":
        try:
            ask_all(sys.argv[2], bytes.fromhex(sys.argv[3]), sys.argv[4], sys.argv[5])
        except Exception as e:  # reported to the test, which shows it on failure
            print("error %s: %s" % (type(e).__name__, e), flush=True)
        return
    if mode == "path":
        try:
            ask_path(bytes.fromhex(sys.argv[2]), sys.argv[3], bytes.fromhex(sys.argv[4]))
        except Exception as e:  # reported to the test, which shows it on failure
            print("error %s: %s" % (type(e).__name__, e), flush=True)
        return
    if mode == "blackhole":
        try:
            ask_blackhole(bytes.fromhex(sys.argv[2]), sys.argv[3], bytes.fromhex(sys.argv[4]))
        except Exception as e:  # reported to the test, which shows it on failure
            print("error %s: %s" % (type(e).__name__, e), flush=True)
        return
    if mode in ("canned", "silent"):
        try:
            serve_fake_daemon(sys.argv[1:])
        except Exception as e:  # reported to the test, which shows it on failure
            print("error %s: %s" % (type(e).__name__, e), flush=True)
        return
    if mode == "daemon":
        serve_daemon(bytes.fromhex(sys.argv[2]), sys.argv[3], int(sys.argv[4]) if len(sys.argv) > 4 else None)
        return
    key = bytes.fromhex(sys.argv[2])
    family_word = sys.argv[3]
    try:
        if mode == "client":
            ask_link_count(key, int(family_word))
        elif mode == "listener":
            serve_listener(key, family_word)
        else:
            serve_modern(key, family_word)
    except Exception as e:  # reported to the test, which shows it on failure
        print("error %s: %s" % (type(e).__name__, e), flush=True)


if __name__ == "__main__":
    main()
