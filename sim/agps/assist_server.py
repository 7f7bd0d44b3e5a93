#!/usr/bin/python3
"""A GNSS assistance-data server on loopback for tests and the run command.

    assist_server.py FILE [--port N]

Serves FILE at every path but these, which misbehave on purpose:
    /missing  404            /empty   200 with an empty body
    /slow     answers after 15 s      /cut  closes in the middle of the body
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
