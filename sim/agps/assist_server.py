#!/usr/bin/python3
"""A GNSS assistance-data server on loopback for tests and the run command.

    assist_server.py FILE [--port N]

Serves FILE at every path but these, which misbehave on purpose:
    /missing  404            /empty   200 with an empty body
    /slow     answers after 15 s      /cut  closes in the middle of the body
    /moved    301 to /xtra.bin        /loop 301 to itself
    /nowhere  302 without a Location  /tofile 301 to file:///etc/hostname
    /big      200 with 2 MiB of data  /endless 200, data until the client leaves
The redirects carry the body "<html>moved</html>".
Prints "PORT <n>" once it listens (port 0, the default, picks a free one).
"""
import http.server
import sys
import time


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    path = sys.argv[1]
    port = int(sys.argv[sys.argv.index('--port') + 1]) if '--port' in sys.argv else 0

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            with open(path, 'rb') as f:
                body = f.read()
            if self.path == '/missing':
                self.send_error(404)
                return
            moves = {'/moved': '/xtra.bin', '/loop': '/loop', '/nowhere': None, '/tofile': 'file:///etc/hostname'}
            if self.path in moves:
                page = b'<html>moved</html>'
                self.send_response(302 if moves[self.path] is None else 301)
                if moves[self.path] is not None:
                    self.send_header('Location', moves[self.path])
                self.send_header('Content-Length', str(len(page)))
                self.end_headers()
                self.wfile.write(page)
                return
            if self.path == '/endless':
                self.send_response(200)
                self.end_headers()
                try:
                    for _ in range(4096):
                        self.wfile.write(b'E' * 65536)
                except (BrokenPipeError, ConnectionResetError):
                    pass
                self.close_connection = True
                return
            if self.path == '/big':
                body = b'B' * (2 << 20)
            if self.path == '/slow':
                time.sleep(15)
            if self.path == '/empty':
                body = b''
            self.send_response(200)
            self.send_header('Content-Type', 'application/octet-stream')
            self.send_header('Content-Length', str(len(body)))
            self.end_headers()
            if self.path == '/cut':
                self.wfile.write(body[:len(body) // 2])
                self.wfile.flush()
                self.close_connection = True
                return
            self.wfile.write(body)

        def log_message(self, fmt, *args):
            sys.stderr.write('%s\n' % (fmt % args))

    server = http.server.ThreadingHTTPServer(('127.0.0.1', port), Handler)
    server.daemon_threads = True
    print('PORT %d' % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == '__main__':
    main()
