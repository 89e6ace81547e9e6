#!/usr/bin/env python3
"""A stand-in Ferrox radio modem for the driver tests (standard library only).

    fake_modem.py pty <link path>    the modem behind a pseudo-terminal reached through a symlink
    fake_modem.py tcp                the modem behind a TCP listener on 127.0.0.1

Prints "PORT <port>" (TCP) or "PTY <link path>", then "READY". It answers the host's frames as a
modem would: the detect request (0x08) with 0x46, the firmware query (0x50) with the version set,
the capability request (0x51) with the image set, and every radio setting and radio state frame
with a report of the same value (so the TX power sent after radio-on is reported after radio-on).

Commands, one per line on standard input:
  FIRMWARE <major> <minor>   the version reported (default 1 52)
  CAPS <hex> | CAPS -        the capability image answered to 0x51 (default none: no answer)
  SILENT 0|1                 answer nothing at all
  FREQ_OFFSET <hz>           report frequencies this far off (may be negative)
  SEND <hex>                 write the bytes to the host
  MULTI <hex>                be a multi-port modem with this interface list (pairs of virtual port
                             and radio type): answer 0x71 with it, 0x48 and 0x49 with platform and
                             MCU codes, and echo every port selection (0x1F) before its reports
  MUTE <cmd hex> | MUTE -    leave frames with this command unanswered / answer all again
  PAUSE | RESUME             stop reading from the host (its writes then back up) / read again
  DROP                       TCP: close the connection and accept the next; pty: point the link at
                             a fresh pseudo-terminal and close the old one
  QUIT                       end
Events, one line each, flushed at once:
  LINK <path>                the link now points at this device (pty)
  CONNECTED / DROPPED        a host connected (TCP) / this end of the connection was closed
  GOT <hex>                  bytes read from the host (one read)
  FRAME <cmd hex> <payload hex>   a complete frame from the host, unescaped
  DONE <command>             a command has been carried out
"""

import os
import select
import socket
import sys

FEND, FESC, TFEND, TFESC = 0xC0, 0xDB, 0xDC, 0xDD


def emit(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def kiss(cmd, payload):
    body = bytearray([cmd])
    for b in payload:
        if b == FEND:
            body += bytes([FESC, TFEND])
        elif b == FESC:
            body += bytes([FESC, TFESC])
        else:
            body.append(b)
    return bytes([FEND]) + bytes(body) + bytes([FEND])


class Deframer:
    def __init__(self):
        self.buf = bytearray()
        self.inside = False

    def feed(self, data):
        frames = []
        for b in data:
            if b == FEND:
                if self.inside and self.buf:
                    frames.append(self.unescape(bytes(self.buf)))
                self.buf = bytearray()
                self.inside = True
            elif self.inside:
                self.buf.append(b)
        return frames

    @staticmethod
    def unescape(raw):
        out = bytearray()
        k = 0
        while k < len(raw):
            if raw[k] == FESC and k + 1 < len(raw):
                out.append({TFEND: FEND, TFESC: FESC}.get(raw[k + 1], raw[k + 1]))
                k += 2
            else:
                out.append(raw[k])
                k += 1
        return out[0], bytes(out[1:])


class Modem:
    def __init__(self, mode, link):
        self.mode = mode
        self.link = link
        self.firmware = (1, 52)
        self.caps = None
        self.silent = False
        self.freq_offset = 0
        self.multi = None  # the interface list of a multi-port modem
        self.muted = None
        self.reading = True
        self.deframer = Deframer()
        self.fd = None  # the descriptor data goes through
        self.keep = None  # pty: our own handle of the device, so it never reads as closed early
        self.listener = None
        if mode == "tcp":
            self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self.listener.bind(("127.0.0.1", 0))
            self.listener.listen(4)
            emit("PORT %d" % self.listener.getsockname()[1])
        else:
            self.fresh_pty()
            emit("PTY %s" % link)

    def fresh_pty(self):
        master, slave = os.openpty()
        path = os.ttyname(slave)
        tmp = self.link + ".new"
        if os.path.lexists(tmp):
            os.unlink(tmp)
        os.symlink(path, tmp)
        os.replace(tmp, self.link)
        self.fd, self.keep = master, slave
        emit("LINK %s" % path)

    def drop(self):
        if self.mode == "tcp":
            if self.fd is not None:
                self.fd.close()
                self.fd = None
                emit("DROPPED")
        else:
            old_master, old_keep = self.fd, self.keep
            self.fresh_pty()
            os.close(old_master)
            os.close(old_keep)
            emit("DROPPED")
        self.deframer = Deframer()

    def write(self, data):
        if self.fd is None:
            return
        try:
            if self.mode == "tcp":
                self.fd.sendall(data)
            else:
                os.write(self.fd, data)
        except OSError:
            pass

    def answer(self, cmd, payload):
        if self.silent or cmd == self.muted:
            return
        if self.multi is not None and cmd in (0x1F, 0x48, 0x49, 0x71):
            codes = {0x1F: payload, 0x48: b"\x01", 0x49: b"\x02", 0x71: self.multi}
            self.write(kiss(cmd, codes[cmd]))
        elif cmd == 0x08:
            self.write(kiss(0x08, b"\x46"))
        elif cmd == 0x50:
            self.write(kiss(0x50, bytes(self.firmware)))
        elif cmd == 0x51 and self.caps is not None:
            self.write(kiss(0x51, self.caps))
        elif cmd == 0x01 and len(payload) == 4:
            hz = int.from_bytes(payload, "big") + self.freq_offset
            self.write(kiss(0x01, hz.to_bytes(4, "big")))
        elif cmd in (0x02, 0x03, 0x04, 0x05, 0x06):
            self.write(kiss(cmd, payload))

    def received(self, data):
        emit("GOT %s" % data.hex())
        for cmd, payload in self.deframer.feed(data):
            emit("FRAME %02x %s" % (cmd, payload.hex()))
            self.answer(cmd, payload)

    def command(self, words):
        op = words[0]
        if op == "QUIT":
            return False
        if op == "FIRMWARE":
            self.firmware = (int(words[1]), int(words[2]))
        elif op == "CAPS":
            self.caps = None if words[1] == "-" else bytes.fromhex(words[1])
        elif op == "SILENT":
            self.silent = words[1] == "1"
        elif op == "FREQ_OFFSET":
            self.freq_offset = int(words[1])
        elif op == "MULTI":
            self.multi = bytes.fromhex(words[1])
        elif op == "MUTE":
            self.muted = None if words[1] == "-" else int(words[1], 16)
        elif op == "SEND":
            self.write(bytes.fromhex(words[1]))
        elif op == "PAUSE":
            self.reading = False
        elif op == "RESUME":
            self.reading = True
        elif op == "DROP":
            self.drop()
        emit("DONE %s" % op)
        return True

    def run(self):
        emit("READY")
        commands = sys.stdin.fileno()
        pending = b""
        while True:
            watched = [commands]
            if self.listener is not None and self.fd is None:
                watched.append(self.listener)
            if self.fd is not None and self.reading:
                watched.append(self.fd)
            ready, _, _ = select.select(watched, [], [])
            for source in ready:
                if source == commands:
                    chunk = os.read(commands, 65536)
                    if not chunk:
                        return
                    pending += chunk
                    while b"\n" in pending:
                        line, pending = pending.split(b"\n", 1)
                        words = line.decode().split()
                        if words and not self.command(words):
                            return
                elif source is self.listener:
                    conn, _ = self.listener.accept()
                    self.fd = conn
                    self.deframer = Deframer()
                    emit("CONNECTED")
                elif source is self.fd:
                    try:
                        data = self.fd.recv(65536) if self.mode == "tcp" else os.read(self.fd, 65536)
                    except OSError:
                        data = b""
                    if data:
                        self.received(data)
                    elif self.mode == "tcp":
                        self.fd.close()
                        self.fd = None
                        emit("DROPPED")


def main():
    mode = sys.argv[1]
    link = sys.argv[2] if len(sys.argv) > 2 else ""
    Modem(mode, link).run()


if __name__ == "__main__":
    main()
