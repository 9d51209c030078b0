#!/usr/bin/python3
"""A TCP proxy that misbehaves on command: tcp_fault_proxy.py TARGETPORT
                                        or tcp_fault_proxy.py --listen ADDR[:PORT] --target HOST:PORT

Listens on a free port of 127.0.0.1 (or on ADDR, which may be an address inside a network
namespace) and forwards to 127.0.0.1:TARGETPORT (or HOST:PORT). Prints PORT=n, then takes one
command per line on standard input, answering each with "ok ..." or "error ...":
  pass        forward everything (the start state)
  delay MS    hold every chunk MS milliseconds (at most 600000) before forwarding it
  jitter MS   add up to MS milliseconds more to each chunk, never more than the delay
  blackhole   keep every connection open and forward nothing either way (also: stall)
  reset       reset every open connection and each new one at once (also: cut)
  count       print the connections accepted and those open
Bytes keep their order in each direction whatever the delays: a chunk is released no earlier
than the one before it. A line without its line feed (standard input closed half-way) is no
command. At most 256 connections are open at once; further ones are closed at once.
"""
import asyncio
import random
import socket
import struct
import sys
import time

MAX_CONNECTIONS = 256
CHUNK = 65536


class Proxy:
    def __init__(self, target_host, target_port, seed=None):
        self.target_host = target_host
        self.target = target_port
        self.mode = "pass"
        self.delay = 0.0
        self.jitter = 0.0
        self.random = random.Random(seed)
        self.accepted = 0
        self.open = set()

    @staticmethod
    def hard_close(writer):
        sock = writer.get_extra_info("socket")
        if sock is not None:
            try:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            except OSError:
                pass
        writer.close()

    def hold(self):
        """Seconds this chunk is held: the delay plus up to the jitter."""
        return self.delay + (self.random.uniform(0, self.jitter) if self.jitter > 0 else 0.0)

    async def pump(self, reader, writer):
        # The reader stamps each chunk with its release time, the sender forwards them in order.
        queue = asyncio.Queue()
        last_release = 0.0

        async def send():
            while True:
                item = await queue.get()
                if item is None:
                    return
                release, data = item
                wait = release - time.monotonic()
                if wait > 0:
                    await asyncio.sleep(wait)
                while self.mode == "blackhole":
                    await asyncio.sleep(0.05)
                if self.mode == "reset":
                    return
                writer.write(data)
                await writer.drain()

        sender = asyncio.ensure_future(send())
        try:
            while not sender.done():
                while self.mode == "blackhole":
                    await asyncio.sleep(0.05)
                data = await reader.read(CHUNK)
                if not data or self.mode == "reset":
                    break
                last_release = max(last_release, time.monotonic() + self.hold())
                queue.put_nowait((last_release, data))
            queue.put_nowait(None)
            await sender
        except (ConnectionError, OSError):
            pass
        finally:
            if not sender.done():
                sender.cancel()
            if self.mode == "reset":
                self.hard_close(writer)
            else:
                writer.close()

    async def serve(self, client_reader, client_writer):
        self.accepted += 1
        if self.mode == "reset" or len(self.open) >= MAX_CONNECTIONS:
            self.hard_close(client_writer)
            return
        try:
            upstream_reader, upstream_writer = await asyncio.open_connection(self.target_host, self.target)
        except OSError:
            self.hard_close(client_writer)
            return
        pair = (client_writer, upstream_writer)
        self.open.add(pair)
        try:
            await asyncio.gather(self.pump(client_reader, upstream_writer), self.pump(upstream_reader, client_writer))
        except asyncio.CancelledError:
            # The proxy is exiting: its connections go with it, quietly.
            client_writer.close()
            upstream_writer.close()
        finally:
            self.open.discard(pair)

    def command(self, line):
        words = line.split()
        if not words:
            return None
        number = len(words) == 2 and words[1].isdigit()
        if words[0] == "pass":
            self.mode, self.delay, self.jitter = "pass", 0.0, 0.0
        elif words[0] == "delay" and number:
            delay = min(int(words[1]), 600000) / 1000.0
            if self.jitter > delay:
                return "error jitter must not exceed the delay"
            self.mode, self.delay = "pass", delay
        elif words[0] == "jitter" and number:
            jitter = min(int(words[1]), 600000) / 1000.0
            if jitter > self.delay:
                return "error jitter must not exceed the delay"
            self.jitter = jitter
        elif words[0] in ("blackhole", "stall"):
            self.mode = "blackhole"
        elif words[0] in ("reset", "cut"):
            self.mode = "reset"
            for client, upstream in list(self.open):
                self.hard_close(client)
                self.hard_close(upstream)
        elif words[0] == "count":
            return f"ok accepted={self.accepted} open={len(self.open)}"
        else:
            return f"error unknown command: {line.strip()}"
        return f"ok {words[0]}"


def parse_args(argv):
    """(listen host, listen port, target host, target port); None when the arguments are wrong."""
    if len(argv) == 1 and argv[0].isdigit():
        return "127.0.0.1", 0, "127.0.0.1", int(argv[0])
    opts = dict(zip(argv[0::2], argv[1::2])) if len(argv) % 2 == 0 else None
    if not opts or set(opts) - {"--listen", "--target"} or "--target" not in opts:
        return None
    host, _, port = opts["--target"].rpartition(":")
    listen, _, listen_port = opts.get("--listen", "127.0.0.1").partition(":")
    if not host or not port.isdigit() or (listen_port and not listen_port.isdigit()):
        return None
    return listen, int(listen_port or 0), host, int(port)


async def main():
    args = parse_args(sys.argv[1:])
    if not args:
        print("usage: tcp_fault_proxy.py TARGETPORT | --listen ADDR[:PORT] --target HOST:PORT", file=sys.stderr)
        sys.exit(2)
    listen, listen_port, target_host, target_port = args
    proxy = Proxy(target_host, target_port)
    server = await asyncio.start_server(proxy.serve, listen, listen_port)
    print(f"PORT={server.sockets[0].getsockname()[1]}", flush=True)
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line or not line.endswith(b"\n"):
            break
        answer = proxy.command(line.decode(errors="replace"))
        if answer:
            print(answer, flush=True)
    server.close()


if __name__ == "__main__":
    asyncio.run(main())
