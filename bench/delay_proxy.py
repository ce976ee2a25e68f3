#!/usr/bin/env python3
"""A TCP proxy on 127.0.0.1 that forwards every chunk a fixed time after it arrived, in order,
in both directions, with unlimited bandwidth: a link with a given one-way delay.

Usage: delay_proxy.py TARGET_PORT DELAY_MS [--strip-pipelining] [--stats FILE]

Prints the listening port on the first line of standard output. With --strip-pipelining the
PIPELINING line is taken out of the server's first CAPA reply, so the client meets a server
that does not advertise it. With --stats, one line per finished connection is appended to FILE:
the client's turns (sends that follow data from the server, i.e. round trips the client waited
for), the lines the client sent (its commands, for a line protocol) and the bytes each way.
"""
import argparse
import asyncio
import socket


class Link:
    def __init__(self):
        self.turns = 0
        self.lines = 0
        self.up = 0
        self.down = 0
        self.last = "server"


class CapaFilter:
    """Drops the first "PIPELINING" line of the server's stream; holds back an unfinished line
    only until that has happened."""

    def __init__(self):
        self.done = False
        self.tail = b""

    def feed(self, data):
        if self.done:
            return data
        self.tail += data
        cut = self.tail.rfind(b"\n") + 1
        lines, self.tail = self.tail[:cut], self.tail[cut:]
        out = []
        for line in lines.splitlines(keepends=True):
            if not self.done and line.rstrip(b"\r\n").strip().upper() == b"PIPELINING":
                self.done = True
                continue
            out.append(line)
        if self.done:
            out.append(self.tail)
            self.tail = b""
        return b"".join(out)


def no_delay(writer):
    sock = writer.get_extra_info("socket")
    if sock is not None:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)


async def forward(reader, writer, delay, link, direction, capa=None):
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()

    async def deliver():
        while True:
            due, data = await queue.get()
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            if data is None:
                break
            writer.write(data)
            await writer.drain()
        if writer.can_write_eof():
            writer.write_eof()

    sender = asyncio.create_task(deliver())
    try:
        while True:
            data = await reader.read(1 << 16)
            now = loop.time()
            if not data:
                break
            if direction == "up":
                link.up += len(data)
                link.lines += data.count(b"\n")
                if link.last == "server":
                    link.turns += 1
                link.last = "client"
            else:
                link.down += len(data)
                link.last = "server"
                if capa is not None:
                    data = capa.feed(data)
                    if not data:
                        continue
            queue.put_nowait((now + delay, data))
    except ConnectionError:
        pass
    queue.put_nowait((loop.time() + delay, None))
    try:
        await sender
    except ConnectionError:
        pass


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("target_port", type=int)
    parser.add_argument("delay_ms", type=float)
    parser.add_argument("--strip-pipelining", action="store_true")
    parser.add_argument("--stats")
    args = parser.parse_args()
    delay = args.delay_ms / 1000.0

    async def serve(client_reader, client_writer):
        link = Link()
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1",
                                                                         args.target_port)
        except OSError:
            client_writer.close()
            return
        no_delay(client_writer)
        no_delay(server_writer)
        capa = CapaFilter() if args.strip_pipelining else None
        await asyncio.gather(forward(client_reader, server_writer, delay, link, "up"),
                             forward(server_reader, client_writer, delay, link, "down", capa))
        for w in (client_writer, server_writer):
            w.close()
        if args.stats:
            with open(args.stats, "a") as out:
                out.write(f"turns={link.turns} lines={link.lines} up={link.up} down={link.down}\n")

    server = await asyncio.start_server(serve, "127.0.0.1", 0)
    print(server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
