#!/usr/bin/env python3
"""A TCP relay on loopback for the end-to-end tests: what reaches LISTEN_PORT goes on to
TARGET_PORT as it is (TLS passes through untouched), the way back slowed to RATE bytes a
second, so a download lasts long enough to be cut. SIGUSR1 cuts every open connection
(a reset, as a dropped line), new ones are taken as before. One line a connection and a
cut on standard output.

Usage: cut-relay.py LISTEN_PORT TARGET_PORT RATE
"""
import asyncio
import signal
import sys

CHUNK = 16384


async def pump(reader, writer, rate):
    loop = asyncio.get_running_loop()
    start = loop.time()
    sent = 0
    try:
        while True:
            data = await reader.read(CHUNK)
            if not data:
                break
            writer.write(data)
            await writer.drain()
            sent += len(data)
            if rate:
                # Ahead of the rate: wait until the bytes sent are due.
                ahead = sent / rate - (loop.time() - start)
                if ahead > 0:
                    await asyncio.sleep(ahead)
    except (ConnectionError, asyncio.CancelledError):
        pass
    finally:
        if writer.can_write_eof():
            try:
                writer.write_eof()
            except OSError:
                pass


async def main():
    listen_port, target_port, rate = (int(value) for value in sys.argv[1:4])
    open_connections = set()
    count = 0

    async def relay(client_reader, client_writer):
        nonlocal count
        count += 1
        number = count
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target_port)
        except OSError as error:
            print(f"connection {number}: target refused: {error}", flush=True)
            client_writer.transport.abort()
            return
        print(f"connection {number} opened", flush=True)
        pair = (client_writer, server_writer)
        open_connections.add(pair)
        try:
            await asyncio.gather(pump(client_reader, server_writer, 0),
                                 pump(server_reader, client_writer, rate))
        finally:
            open_connections.discard(pair)
            client_writer.transport.abort()
            server_writer.transport.abort()

    def cut():
        print(f"cut {len(open_connections)} connections", flush=True)
        for client, server in list(open_connections):
            client.transport.abort()
            server.transport.abort()

    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGUSR1, cut)
    server = await asyncio.start_server(relay, "127.0.0.1", listen_port)
    print(f"relaying 127.0.0.1:{listen_port} to {target_port}", flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    asyncio.run(main())
