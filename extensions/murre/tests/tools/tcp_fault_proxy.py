#!/usr/bin/python3
"""A loopback TCP proxy that misbehaves on command: tcp_fault_proxy.py TARGETPORT

Listens on a free port of 127.0.0.1 and forwards to 127.0.0.1:TARGETPORT. Prints PORT=n, then
takes one command per line on standard input, answering each with "ok ..." :
  pass        forward everything (the start state)
  delay MS    hold every chunk MS milliseconds before forwarding it
  blackhole   keep every connection open and forward nothing either way
  reset       reset every open connection and each new one at once
  count       print the connections accepted and those open
At most 256 connections are open at once; further ones are closed at once.
"""
import asyncio
import socket
import struct
import sys

MAX_CONNECTIONS = 256
CHUNK = 65536


class Proxy:
    def __init__(self, target):
        self.target = target
        self.mode = "pass"
        self.delay = 0.0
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

    async def pump(self, reader, writer):
        try:
            while True:
                data = await reader.read(CHUNK)
                if not data:
                    break
                while self.mode == "blackhole":
                    await asyncio.sleep(0.05)
                if self.mode == "reset":
                    break
                if self.delay > 0:
                    await asyncio.sleep(self.delay)
                writer.write(data)
                await writer.drain()
        except (ConnectionError, OSError):
            pass
        finally:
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
            upstream_reader, upstream_writer = await asyncio.open_connection("127.0.0.1", self.target)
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
        if words[0] == "pass":
            self.mode, self.delay = "pass", 0.0
        elif words[0] == "delay" and len(words) == 2 and words[1].isdigit():
            self.mode, self.delay = "pass", min(int(words[1]), 600000) / 1000.0
        elif words[0] == "blackhole":
            self.mode = "blackhole"
        elif words[0] == "reset":
            self.mode = "reset"
            for client, upstream in list(self.open):
                self.hard_close(client)
                self.hard_close(upstream)
        elif words[0] == "count":
            return f"ok accepted={self.accepted} open={len(self.open)}"
        else:
            return f"error unknown command: {line.strip()}"
        return f"ok {words[0]}"


async def main():
    if len(sys.argv) != 2 or not sys.argv[1].isdigit():
        print("usage: tcp_fault_proxy.py TARGETPORT", file=sys.stderr)
        sys.exit(2)
    proxy = Proxy(int(sys.argv[1]))
    server = await asyncio.start_server(proxy.serve, "127.0.0.1", 0)
    print(f"PORT={server.sockets[0].getsockname()[1]}", flush=True)
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            break
        answer = proxy.command(line.decode(errors="replace"))
        if answer:
            print(answer, flush=True)
    server.close()


if __name__ == "__main__":
    asyncio.run(main())
