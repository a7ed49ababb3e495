#!/usr/bin/env python3
"""What the receiver's service tests need of a peer, written for them.

  call HOST PORT LINES [SOURCE]   one call of LINES claims (from the address SOURCE), then EOT;
                                  prints the ACKs received
  tlscall HOST PORT LINES SOURCE CA   the same over TLS, the certificate checked against CA for
                                  the name localhost
  probe HOST PORT                 connects and closes without a byte
  send HOST PORT TEXT             connects, sends TEXT, waits for the receiver to close
  scrape URL                      GET URL, parsed by prometheus_client: one `NAME{LABELS} VALUE` a
                                  sample
  get URL                         prints the status, a blank, the body
  status URL                      prints the status alone
  notify SOCKET OUT               a NOTIFY_SOCKET: each datagram, a line in OUT, until killed
"""
import socket
import sys
import urllib.error
import urllib.request

ACK, EOT, CR = 6, 4, 13


def frame(line):
    data = line.encode().ljust(110, b" ")
    v = 0
    for b in data:
        v = (b ^ v) & 0x7F
    return data + bytes([v + 33 if v < 33 else v, CR])


def call(host, port, lines, source=None, ca=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(10)
    if source:
        s.bind((source, 0))
    s.connect((host, int(port)))
    if ca:
        import ssl
        s = ssl.create_default_context(cafile=ca).wrap_socket(s, server_hostname="localhost")
    s.sendall(b"\r")
    acks = 0
    for n in range(int(lines)):
        s.sendall(frame("SERVICE CLAIM %d" % n))
        answer = s.recv(1)
        if answer != bytes([ACK]):
            break
        acks += 1
    s.sendall(bytes([EOT]))
    try:
        s.recv(1)
    except OSError:
        pass
    s.close()
    print(acks)


def tlscall(host, port, lines, source, ca):
    call(host, port, lines, source, ca)


def probe(host, port):
    socket.create_connection((host, int(port)), timeout=5).close()


def send(host, port, text):
    with socket.create_connection((host, int(port)), timeout=10) as s:
        s.sendall(text.encode().decode("unicode_escape").encode("latin-1"))
        try:
            while s.recv(100):
                pass
        except OSError:
            pass


def scrape(url):
    from prometheus_client.parser import text_string_to_metric_families
    text = urllib.request.urlopen(url, timeout=5).read().decode()
    for family in text_string_to_metric_families(text):
        for s in family.samples:
            labels = ",".join('%s="%s"' % kv for kv in sorted(s.labels.items()))
            print("%s{%s} %g" % (s.name, labels, s.value))


def fetch(url):
    try:
        r = urllib.request.urlopen(url, timeout=5)
        return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def get(url):
    status, body = fetch(url)
    print(status)
    print()
    print(body.decode())


def status(url):
    print(fetch(url)[0])


def notify(path, out):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    s.bind(path)
    with open(out, "a") as f:
        while True:
            f.write(s.recv(4096).decode().replace("\n", " ") + "\n")
            f.flush()


if __name__ == "__main__":
    {"call": call, "tlscall": tlscall, "probe": probe, "send": send, "scrape": scrape, "get": get, "status": status, "notify": notify}[sys.argv[1]](*sys.argv[2:])
