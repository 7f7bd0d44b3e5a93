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
  dropping [N]  a broker whose acknowledgements are lost on the first
                connection: it answers pings there and, past the first N
                publications (all when N is not given), nothing else;
                later connections acknowledge every publication. It prints
                "publish <payload>" for each PUBLISH that arrives and
                "deliver <payload>" for each it hands on: QoS 0/1 at once
                (also when the PUBACK is lost), QoS 2 on PUBREL, as
                mosquitto does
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


def read_packet_flags(conn):
    header = read_exact(conn, 1)[0]
    length, shift = 0, 0
    while True:
        byte = read_exact(conn, 1)[0]
        length |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            break
    return header, read_exact(conn, length)


def read_packet(conn):
    header, body = read_packet_flags(conn)
    return header >> 4, body


def serve_dropping(conn, first, lost):
    held = {}  # QoS 2 payloads by packet id, until PUBREL
    arrived = 0
    while True:
        kind_flags, body = read_packet_flags(conn)
        kind = kind_flags >> 4
        if kind == 3:  # PUBLISH
            qos = (kind_flags >> 1) & 3
            topic_length = body[0] << 8 | body[1]
            at = 2 + topic_length
            packet_id = body[at:at + 2] if qos else b""
            payload = body[at + len(packet_id):].decode(errors="replace")
            say("publish " + payload)
            arrived += 1
            answered = not first or (lost is not None and arrived > lost)
            if qos < 2:
                say("deliver " + payload)
                if qos == 1 and answered:
                    conn.sendall(bytes([0x40, 0x02]) + packet_id)
            elif answered:
                held[packet_id] = payload
                conn.sendall(bytes([0x50, 0x02]) + packet_id)
        elif kind == 6:  # PUBREL
            payload = held.pop(body[:2], None)
            if payload is not None:
                say("deliver " + payload)
            if payload is not None or not first:
                conn.sendall(bytes([0x70, 0x02]) + body[:2])
        elif kind == 8:  # SUBSCRIBE: granted at QoS 0
            conn.sendall(bytes([0x90, 0x03]) + body[:2] + bytes([0x00]))
        elif kind == 12:  # PINGREQ
            conn.sendall(bytes([0xD0, 0x00]))
        elif kind == 14:  # DISCONNECT
            return


def serve(conn, mode, code, first, lost):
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
    if mode == "dropping":
        serve_dropping(conn, first, lost)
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
    lost = int(sys.argv[2]) if mode == "dropping" and len(sys.argv) > 2 else None
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(4)
    say(server.getsockname()[1])
    first = True
    while True:
        conn, _ = server.accept()
        try:
            serve(conn, mode, code, first, lost)
        except (EOFError, ConnectionError):
            pass
        conn.close()
        first = False
        say("closed")


if __name__ == "__main__":
    main()
