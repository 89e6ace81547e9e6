#!/usr/bin/python3
"""Independent HDLC / KISS framing, written from the framing rules, for cross-checking.

usage: framing_crosscheck.py hdlc|kiss STREAM_IN PACKETS_IN STREAM_OUT

PACKETS_IN holds packets, each as a 4-byte big-endian length and the bytes. STREAM_IN is what
the stack framed from them: it is deframed here and must give the same packets. The packets are
then framed here into STREAM_OUT for the stack to deframe. Prints "ok N" on success.
"""
import struct
import sys

HDLC_FLAG, HDLC_ESC = 0x7E, 0x7D
FEND, FESC, TFEND, TFESC = 0xC0, 0xDB, 0xDC, 0xDD


def read_packets(path):
    data = open(path, "rb").read()
    out, i = [], 0
    while i < len(data):
        (n,) = struct.unpack(">I", data[i:i + 4])
        out.append(data[i + 4:i + 4 + n])
        i += 4 + n
    return out


def hdlc_frame(p):
    body = bytearray()
    for b in p:
        if b in (HDLC_FLAG, HDLC_ESC):
            body += bytes([HDLC_ESC, b ^ 0x20])
        else:
            body.append(b)
    return bytes([HDLC_FLAG]) + bytes(body) + bytes([HDLC_FLAG])


def hdlc_deframe(stream):
    frames, cur, in_frame = [], None, False
    for b in stream:
        if b == HDLC_FLAG:
            if in_frame and cur:
                frames.append(hdlc_unescape(bytes(cur)))
            cur, in_frame = bytearray(), True
        elif in_frame:
            cur.append(b)
    return [f for f in frames if f]


def hdlc_unescape(data):
    out, i = bytearray(), 0
    while i < len(data):
        b = data[i]
        if b == HDLC_ESC and i + 1 < len(data) and data[i + 1] in (0x5D, 0x5E):
            out.append(data[i + 1] ^ 0x20)
            i += 2
        elif b == HDLC_ESC and i + 1 < len(data):
            out += data[i:i + 2]
            i += 2
        else:
            out.append(b)
            i += 1
    return bytes(out)


def kiss_frame(p):
    body = bytearray()
    for b in p:
        if b == FEND:
            body += bytes([FESC, TFEND])
        elif b == FESC:
            body += bytes([FESC, TFESC])
        else:
            body.append(b)
    return bytes([FEND, 0x00]) + bytes(body) + bytes([FEND])


def kiss_deframe(stream):
    frames, cur, in_frame = [], None, False
    for b in stream:
        if b == FEND:
            if in_frame and cur is not None and len(cur) > 1:
                cmd, payload = cur[0], bytes(cur[1:])
                if cmd & 0x0F != 0:
                    raise SystemExit("unexpected command %d" % cmd)
                frames.append(kiss_unescape(payload))
            cur, in_frame = bytearray(), True
        elif in_frame:
            cur.append(b)
    return frames


def kiss_unescape(data):
    out, i = bytearray(), 0
    while i < len(data):
        b = data[i]
        if b == FESC and i + 1 < len(data) and data[i + 1] in (TFEND, TFESC):
            out.append(FEND if data[i + 1] == TFEND else FESC)
            i += 2
        elif b == FESC and i + 1 < len(data):
            out += data[i:i + 2]
            i += 2
        else:
            out.append(b)
            i += 1
    return bytes(out)


def main():
    kind, stream_in, packets_in, stream_out = sys.argv[1:5]
    frame, deframe = (hdlc_frame, hdlc_deframe) if kind == "hdlc" else (kiss_frame, kiss_deframe)
    packets = read_packets(packets_in)
    stream = open(stream_in, "rb").read()
    got = deframe(stream)
    if got != packets:
        bad = next((i for i, (a, b) in enumerate(zip(got, packets)) if a != b), min(len(got), len(packets)))
        raise SystemExit("mismatch: %d packets deframed, %d expected, first difference at %d" % (len(got), len(packets), bad))
    if stream != b"".join(frame(p) for p in packets):
        raise SystemExit("framed bytes differ from the independent framing")
    with open(stream_out, "wb") as f:
        for p in packets:
            f.write(frame(p))
    print("ok %d" % len(packets))


if __name__ == "__main__":
    main()
