"""An FTP server that is always busy: every connection waits DELAY seconds,
is told "421" and closed, so each upload to it fails after that time.

    python3 busy_ftp.py PORT DELAY
"""
import asyncio
import sys

port, delay = int(sys.argv[1]), float(sys.argv[2])


async def busy(reader, writer):
    await asyncio.sleep(delay)
    writer.write(b"421 Too many connections, try later.\r\n")
    try:
        await writer.drain()
    except ConnectionError:
        pass
    writer.close()


async def main():
    server = await asyncio.start_server(busy, "127.0.0.1", port, backlog=128)
    async with server:
        await server.serve_forever()


asyncio.run(main())
