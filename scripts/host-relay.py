#!/usr/bin/env python3
"""A TCP relay in front of the loopback download host, for the end-to-end tests: the
installer is built against LISTEN_PORT and reaches nginx on HOST_PORT through it, TLS and
all, byte for byte. Once the relay has carried AT bytes towards the installer (all
connections together) it does one thing:

    cut     every connection is cut and the port closed: the host is gone, and every later
            attempt is refused;
    stall   nothing more goes to the installer for --seconds, on any connection, old or new;
            then everything goes on;
    mark    nothing changes; the moment is only written down.

It writes "listening" to LOG once it takes connections, and "EVENT at N bytes" when the
event happens.

Usage: scripts/host-relay.py LISTEN_PORT HOST_PORT cut|stall|mark AT LOG [--seconds S]
"""
import argparse
import asyncio
import time

CHUNK = 16384


class Relay:
    def __init__(self, host_port, event, at, seconds, log):
        self.host_port = host_port
        self.event = event
        self.at = at
        self.seconds = seconds
        self.log = log
        self.sent = 0
        self.fired = False
        self.resume_at = 0.0
        self.server = None
        self.writers = set()

    def note(self, line):
        with open(self.log, "a") as log:
            log.write(line + "\n")

    def fire(self):
        self.fired = True
        self.note("%s at %d bytes" % (self.event, self.sent))
        if self.event == "stall":
            self.resume_at = time.monotonic() + self.seconds
        elif self.event == "cut":
            self.server.close()
            for writer in list(self.writers):
                writer.transport.abort()

    async def towards_installer(self, upstream, client):
        while True:
            data = await upstream.read(CHUNK)
            if not data:
                break
            while data:
                pause = self.resume_at - time.monotonic()
                if pause > 0:
                    await asyncio.sleep(pause)
                if self.event == "cut" and self.fired:
                    return
                # Split where the event falls, so that it happens after exactly AT bytes.
                if self.fired:
                    piece, data = data, b""
                else:
                    room = self.at - self.sent
                    piece, data = data[:room], data[room:]
                client.write(piece)
                await client.drain()
                self.sent += len(piece)
                if not self.fired and self.sent >= self.at:
                    self.fire()

    async def towards_host(self, client, upstream):
        while True:
            data = await client.read(CHUNK)
            if not data:
                break
            upstream.write(data)
            await upstream.drain()

    async def connection(self, client_reader, client_writer):
        if self.event == "cut" and self.fired:
            client_writer.transport.abort()
            return
        try:
            host_reader, host_writer = await asyncio.open_connection("127.0.0.1", self.host_port)
        except OSError:
            client_writer.transport.abort()
            return
        self.writers.update((client_writer, host_writer))
        pumps = [asyncio.ensure_future(self.towards_installer(host_reader, client_writer)),
                 asyncio.ensure_future(self.towards_host(client_reader, host_writer))]
        try:
            # Either side ending ends the connection, as nginx would end it.
            await asyncio.wait(pumps, return_when=asyncio.FIRST_COMPLETED)
        finally:
            for pump in pumps:
                pump.cancel()
            await asyncio.gather(*pumps, return_exceptions=True)
            for writer in (client_writer, host_writer):
                self.writers.discard(writer)
                writer.transport.abort()

    async def run(self, listen_port):
        self.server = await asyncio.start_server(self.connection, "127.0.0.1", listen_port)
        self.note("listening")
        while True:
            await asyncio.sleep(3600)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("listen_port", type=int)
    parser.add_argument("host_port", type=int)
    parser.add_argument("event", choices=("cut", "stall", "mark"))
    parser.add_argument("at", type=lambda text: max(int(text), 1))
    parser.add_argument("log")
    parser.add_argument("--seconds", type=float, default=40.0)
    arguments = parser.parse_args()
    relay = Relay(arguments.host_port, arguments.event, arguments.at, arguments.seconds, arguments.log)
    asyncio.run(relay.run(arguments.listen_port))


if __name__ == "__main__":
    main()
