#!/usr/bin/env python3
"""The far end of serial lines, for the serial interface tests (standard library only).

    fake_serial.py N

Opens N pseudo-terminals and prints "PTY <i> <device path>" for each, then "READY". The interface
under test opens the device path; this script holds the other end and keeps reading it (a drain
on the device waits until that end has read everything). It keeps a descriptor of each device
open itself, so its end never reads as closed before the interface opens the line.

Commands, one per line on standard input (i is the line's index):
  SEND i <hex>   write the bytes to the line
  PAUSE i        stop reading the line;  RESUME i  read it again
  CLOSE i        close this end, as an unplugged adapter would
  SPEED i        print "SPEED i <input baud> <output baud>" read with TCGETS2
  STTY i         print "STTY i <stty -a of the device, on one line>"
  AX25 i         print "AX25 i <frame>;<frame>;..." for the KISS data frames read from the line so
                 far, each "<destination>,<dst SSID byte>,<source>,<src SSID byte>,<control>,<pid>,
                 <packet hex>" (callsigns without their padding, bytes in hex)
  QUIT           end
Events, one line each, flushed at once:
  GOT i <hex>    bytes read from the line (one read; frames may be split over several)
  CLOSED i       this end of the line was closed
"""

import fcntl
import os
import select
import struct
import subprocess
import sys

# _IOR('T', 0x2A, struct termios2): 4 flags, the line discipline, 19 control characters and two
# speeds, 44 bytes.
TERMIOS2 = struct.Struct("IIIIB19sII")
TCGETS2 = (2 << 30) | (TERMIOS2.size << 16) | (ord("T") << 8) | 0x2A


def emit(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 1
    masters = []
    paths = []
    keep = []
    for i in range(count):
        master, slave = os.openpty()
        masters.append(master)
        paths.append(os.ttyname(slave))
        keep.append(slave)
        emit("PTY %d %s" % (i, paths[i]))
    emit("READY")
    reading = set(range(count))
    history = [b""] * count
    commands = sys.stdin.fileno()
    pending = b""
    while True:
        watched = [commands] + [masters[i] for i in reading]
        ready, _, _ = select.select(watched, [], [])
        for fd in ready:
            if fd == commands:
                chunk = os.read(commands, 65536)
                if not chunk:
                    return
                pending += chunk
                while b"\n" in pending:
                    line, pending = pending.split(b"\n", 1)
                    if not handle(line.decode().split(), masters, paths, reading, history):
                        return
                continue
            i = masters.index(fd)
            try:
                data = os.read(fd, 65536)
            except OSError:
                data = b""
            if data:
                history[i] += data
                emit("GOT %d %s" % (i, data.hex()))


def kiss_frames(stream):
    """(command, payload) of every complete frame between frame ends, unescaped."""
    frames = []
    for chunk in stream.split(b"\xc0")[1:-1]:
        if not chunk:
            continue
        body = bytearray()
        k = 1
        while k < len(chunk):
            b = chunk[k]
            if b == 0xDB and k + 1 < len(chunk):
                body.append({0xDC: 0xC0, 0xDD: 0xDB}.get(chunk[k + 1], chunk[k + 1]))
                k += 2
                continue
            body.append(b)
            k += 1
        frames.append((chunk[0], bytes(body)))
    return frames


def callsign(field):
    return "".join(chr(b >> 1) for b in field).rstrip(" ")


def ax25_decode(payload):
    """A UI frame: destination and source (six shifted characters and an SSID byte each), control,
    protocol identifier, then the packet."""
    if len(payload) < 16:
        return "short:" + payload.hex()
    return "%s,%02x,%s,%02x,%02x,%02x,%s" % (
        callsign(payload[0:6]), payload[6], callsign(payload[7:13]), payload[13], payload[14], payload[15],
        payload[16:].hex())


def handle(words, masters, paths, reading, history):
    if not words:
        return True
    op = words[0]
    if op == "QUIT":
        return False
    i = int(words[1])
    if op == "SEND":
        os.write(masters[i], bytes.fromhex(words[2]))
    elif op == "PAUSE":
        reading.discard(i)
    elif op == "RESUME":
        reading.add(i)
    elif op == "CLOSE":
        reading.discard(i)
        os.close(masters[i])
        emit("CLOSED %d" % i)
    elif op == "SPEED":
        raw = fcntl.ioctl(masters[i], TCGETS2, bytes(TERMIOS2.size))
        fields = TERMIOS2.unpack(raw)
        emit("SPEED %d %d %d" % (i, fields[6], fields[7]))
    elif op == "AX25":
        decoded = [ax25_decode(p) for c, p in kiss_frames(history[i]) if c == 0]
        emit("AX25 %d %s" % (i, ";".join(decoded)))
    elif op == "STTY":
        out = subprocess.run(["stty", "-a", "-F", paths[i]], capture_output=True, text=True)
        emit("STTY %d %s" % (i, " ".join((out.stdout + out.stderr).split())))
    return True


if __name__ == "__main__":
    main()
