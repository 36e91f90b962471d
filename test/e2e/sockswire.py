"""SOCKS bytes written by hand, for the cases no real client sends: raw handshakes, UDP ASSOCIATE
from a chosen source address, hand-made UDP request headers."""

import socket
import struct


def recv_exact(sock, n):
    """Exactly n bytes, or fewer when the peer closed first."""
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            break
        out += chunk
    return out


def read_to_end(sock):
    """Everything the peer sends until it closes; a reset counts as the end."""
    out = b""
    while True:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            return out
        if not chunk:
            return out
        out += chunk


def ipv4_address(host, port):
    """A SOCKS 5 address field: type 1, four bytes, the port."""
    return b"\x01" + socket.inet_aton(host) + struct.pack(">H", port)


def domain_address(name, port):
    """A SOCKS 5 address field: type 3, the length byte, the name, the port."""
    return b"\x03" + bytes([len(name)]) + name + struct.pack(">H", port)


def udp_datagram(host, port, payload, frag=0):
    """A SOCKS 5 UDP datagram for an IPv4 destination."""
    return b"\x00\x00" + bytes([frag]) + ipv4_address(host, port) + payload


def parse_udp_datagram(data):
    """(address, port, payload) of a SOCKS 5 UDP datagram with an IPv4 or domain address."""
    if data[3] == 1:
        return socket.inet_ntoa(data[4:8]), struct.unpack(">H", data[8:10])[0], data[10:]
    if data[3] == 3:
        n = data[4]
        end = 5 + n
        return data[5:end].decode(), struct.unpack(">H", data[end:end + 2])[0], data[end + 2:]
    raise AssertionError(f"unexpected address type in {data!r}")


def associate(port, source="127.0.0.1", timeout=10):
    """Opens a UDP association without authentication from `source`; returns the control
    connection (keep it open while the association is used) and the relay's (host, port)."""
    conn = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    conn.settimeout(timeout)
    conn.bind((source, 0))
    conn.connect(("127.0.0.1", port))
    conn.sendall(b"\x05\x01\x00")
    assert recv_exact(conn, 2) == b"\x05\x00"
    conn.sendall(b"\x05\x03\x00" + ipv4_address("0.0.0.0", 0))
    reply = recv_exact(conn, 10)
    assert reply[:4] == b"\x05\x00\x00\x01", reply
    return conn, (socket.inet_ntoa(reply[4:8]), struct.unpack(">H", reply[8:10])[0])
