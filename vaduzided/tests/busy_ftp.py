"""FTP servers that misbehave, on 127.0.0.1:PORT.

    python3 busy_ftp.py PORT DELAY          every connection waits DELAY
                                           seconds, is told "421" and closed
    python3 busy_ftp.py PORT DELAY drip    every connection gets the start of
                                           a greeting, then one byte every
                                           DELAY seconds, never a line end
"""
import asyncio
import sys

port, delay = int(sys.argv[1]), float(sys.argv[2])
drip = len(sys.argv) > 3 and sys.argv[3] == "drip"


async def busy(reader, writer):
    try:
        if drip:
            writer.write(b"220-")
            while True:
                await writer.drain()
                await asyncio.sleep(delay)
                writer.write(b"x")
        await asyncio.sleep(delay)
        writer.write(b"421 Too many connections, try later.\r\n")
        await writer.drain()
    except ConnectionError:
        pass
    writer.close()


async def main():
    server = await asyncio.start_server(busy, "127.0.0.1", port, backlog=128)
    async with server:
        await server.serve_forever()


asyncio.run(main())
