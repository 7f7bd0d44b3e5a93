"""A scripted MQTT broker stand-in on a free loopback port, for the cases a
real broker will not produce. It prints its port, then one line per event
("connect", "closed"), and serves one connection after another.

Modes:
  silent        accepts CONNECT and never answers
  connack N     answers CONNECT with return code N; when N is 0 it answers
                PINGREQ and refuses every SUBSCRIBE (SUBACK 0x80)
  close         closes the socket right after CONNACK 0
  malformed     answers CONNECT with a CONNACK whose length field runs
                over the four bytes MQTT allows
"""
import socket
import sys


def say(text):
    print(text, flush=True)


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def read_packet(conn):
    header = read_exact(conn, 1)[0]
    length, shift = 0, 0
    while True:
        byte = read_exact(conn, 1)[0]
        length |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            break
    return header >> 4, read_exact(conn, length)


def serve(conn, mode, code):
    kind, _ = read_packet(conn)
    if kind != 1:
        return
    say("connect")
    if mode == "silent":
        while conn.recv(4096):
            pass
        return
    if mode == "malformed":
        conn.sendall(bytes([0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F]))
    else:
        conn.sendall(bytes([0x20, 0x02, 0x00, code]))
    if mode == "close" or code != 0:
        return
    while True:
        kind, body = read_packet(conn)
        if kind == 8:    # SUBSCRIBE: refuse with the same packet id
            conn.sendall(bytes([0x90, 0x03]) + body[:2] + bytes([0x80]))
        elif kind == 12:  # PINGREQ
            conn.sendall(bytes([0xD0, 0x00]))
        elif kind == 14:  # DISCONNECT
            return


def main():
    mode = sys.argv[1]
    code = int(sys.argv[2]) if mode == "connack" else 0
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(4)
    say(server.getsockname()[1])
    while True:
        conn, _ = server.accept()
        try:
            serve(conn, mode, code)
        except (EOFError, ConnectionError):
            pass
        conn.close()
        say("closed")


if __name__ == "__main__":
    main()
