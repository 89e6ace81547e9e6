#!/usr/bin/env python3
"""A stand-in for an I2P router's SAM bridge, for the I2P interface tests (stdlib only).

Listens on a free loopback port and prints "PORT <n>" first. Afterwards it prints one line per
event, flushed at once:
  GOT <command line>        every command line received
  DEST <session id> <dest>  a session was created (pair mode)
  DATA <hex>                bytes received on a connection after its STREAM command succeeded
  CLOSED                    a connection ended (script mode)

Modes:
  fake_sam.py script '<json>'
      Replies by command: the JSON object maps "HELLO", "SESSION", "STREAM CONNECT" or
      "STREAM ACCEPT" (or just "STREAM") to a reply or a list of replies used in turn (the last one
      repeats). A reply is a string (sent as Latin-1, so "\\u00ff" is the byte 0xff), null (close
      the connection without replying) or {"send": text, "close": true}. An empty string sends
      nothing. A command with no entry gets no reply.
  fake_sam.py pair [to_connector_hex [to_acceptor_hex [accept_fail_after]]]
      A small bridge: sessions, STREAM ACCEPT waits for a STREAM CONNECT to the session's
      destination, then the two connections are joined. The optional bytes are sent in the same
      write as the connector's STREAM STATUS line and the acceptor's destination line. After
      accept_fail_after accepts, every further STREAM ACCEPT is refused with RESULT=I2P_ERROR.
"""

import asyncio
import json
import sys


def emit(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def words(line):
    return line.split()


def pairs(line):
    out = {}
    for w in words(line):
        key, _, value = w.partition("=")
        out.setdefault(key, value)
    return out


async def read_line(reader):
    try:
        raw = await reader.readuntil(b"\n")
    except (asyncio.IncompleteReadError, ConnectionError):
        return None
    return raw.decode("latin-1").rstrip("\r\n")


async def drain_data(reader):
    while True:
        try:
            chunk = await reader.read(65536)
        except ConnectionError:
            return
        if not chunk:
            return
        emit("DATA " + chunk.hex())


class Script:
    def __init__(self, table):
        self.table = table
        self.used = {}

    def reply_for(self, line):
        w = words(line)
        keys = [" ".join(w[:2]), w[0]] if w else []
        for key in keys:
            if key in self.table:
                entry = self.table[key]
                if isinstance(entry, list):
                    n = self.used.get(key, 0)
                    self.used[key] = n + 1
                    return True, entry[min(n, len(entry) - 1)]
                return True, entry
        return False, None

    async def serve(self, reader, writer):
        try:
            while True:
                line = await read_line(reader)
                if line is None:
                    return
                emit("GOT " + line)
                found, reply = self.reply_for(line)
                if not found:
                    continue
                if reply is None:
                    return
                close = False
                if isinstance(reply, dict):
                    close = reply.get("close", False)
                    reply = reply.get("send", "")
                if reply:
                    writer.write(reply.encode("latin-1"))
                    await writer.drain()
                if close:
                    return
                if line.startswith("STREAM") and reply.startswith("STREAM STATUS RESULT=OK"):
                    await drain_data(reader)
                    return
        finally:
            writer.close()
            emit("CLOSED")


class Pair:
    def __init__(self, to_connector, to_acceptor, accept_fail_after):
        self.to_connector = to_connector
        self.to_acceptor = to_acceptor
        self.accept_fail_after = accept_fail_after
        self.sessions = {}  # id -> destination
        self.acceptors = {}  # destination -> list of (reader, writer, joined future)
        self.created = 0
        self.accepts = 0
        self.arrived = asyncio.Condition()

    async def send(self, writer, data):
        writer.write(data)
        await writer.drain()

    async def serve(self, reader, writer):
        session = None
        keep_open = False
        try:
            while True:
                line = await read_line(reader)
                if line is None:
                    return
                emit("GOT " + line)
                w = words(line)
                p = pairs(line)
                if w[:1] == ["HELLO"]:
                    await self.send(writer, b"HELLO REPLY RESULT=OK VERSION=3.1\n")
                elif w[:2] == ["SESSION", "CREATE"]:
                    sid = p.get("ID", "")
                    if sid in self.sessions:
                        await self.send(writer, b"SESSION STATUS RESULT=DUPLICATED_ID\n")
                        continue
                    self.created += 1
                    dest = p.get("DESTINATION", "TRANSIENT")
                    if dest == "TRANSIENT":
                        dest = "D%03d" % self.created + "A" * 510 + "=="
                    self.sessions[sid] = dest
                    session = sid
                    emit("DEST %s %s" % (sid, dest))
                    await self.send(writer, ("SESSION STATUS RESULT=OK DESTINATION=%s\n" % dest).encode())
                elif w[:2] == ["STREAM", "ACCEPT"]:
                    sid = p.get("ID", "")
                    if sid not in self.sessions:
                        await self.send(writer, b"STREAM STATUS RESULT=INVALID_ID\n")
                        continue
                    self.accepts += 1
                    if self.accept_fail_after is not None and self.accepts > self.accept_fail_after:
                        await self.send(writer, b"STREAM STATUS RESULT=I2P_ERROR MESSAGE=fake\n")
                        continue
                    await self.send(writer, b"STREAM STATUS RESULT=OK\n")
                    joined = asyncio.get_running_loop().create_future()
                    async with self.arrived:
                        self.acceptors.setdefault(self.sessions[sid], []).append((reader, writer, joined))
                        self.arrived.notify_all()
                    keep_open = True
                    await joined
                    return
                elif w[:2] == ["STREAM", "CONNECT"]:
                    sid = p.get("ID", "")
                    if sid not in self.sessions:
                        await self.send(writer, b"STREAM STATUS RESULT=INVALID_ID\n")
                        continue
                    acceptor = await self.take_acceptor(p.get("DESTINATION", ""))
                    if acceptor is None:
                        await self.send(writer, b"STREAM STATUS RESULT=CANT_REACH_PEER MESSAGE=unreachable\n")
                        continue
                    a_reader, a_writer, joined = acceptor
                    await self.send(writer, b"STREAM STATUS RESULT=OK\n" + self.to_connector)
                    await self.send(a_writer, self.sessions[sid].encode() + b"\n" + self.to_acceptor)
                    await asyncio.gather(self.pipe(reader, a_writer), self.pipe(a_reader, writer))
                    joined.set_result(None)
                    return
        finally:
            if session is not None:
                self.sessions.pop(session, None)  # the session ends with its control connection
            if not keep_open:
                writer.close()

    async def take_acceptor(self, dest):
        async def ready():
            async with self.arrived:
                while True:
                    await self.arrived.wait_for(lambda: self.acceptors.get(dest))
                    acceptor = self.acceptors[dest].pop(0)
                    if not acceptor[1].is_closing():
                        return acceptor

        try:
            return await asyncio.wait_for(ready(), 30)
        except asyncio.TimeoutError:
            return None

    async def pipe(self, reader, writer):
        try:
            while True:
                chunk = await reader.read(65536)
                if not chunk:
                    break
                writer.write(chunk)
                await writer.drain()
        except ConnectionError:
            pass
        finally:
            writer.close()


async def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else "script"
    if mode == "script":
        handler = Script(json.loads(sys.argv[2]) if len(sys.argv) > 2 else {})
    elif mode == "pair":
        to_connector = bytes.fromhex(sys.argv[2]) if len(sys.argv) > 2 else b""
        to_acceptor = bytes.fromhex(sys.argv[3]) if len(sys.argv) > 3 else b""
        fail_after = int(sys.argv[4]) if len(sys.argv) > 4 else None
        handler = Pair(to_connector, to_acceptor, fail_after)
    else:
        sys.exit("unknown mode " + mode)
    server = await asyncio.start_server(handler.serve, "127.0.0.1", 0, limit=1 << 20)
    emit("PORT %d" % server.sockets[0].getsockname()[1])
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
