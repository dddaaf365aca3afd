"""Clients of FTP over TLS that probe the server's side, most of them hostile,
one scenario per run, against an anonymous area served by wharfd with a
certificate; prints "ok" when the server held.

  tls_attacks.py HOST PORT CA theft FILE SIZE VERSION
      A stranger on the client's host connects to the passive port first, makes a
      full handshake of TLS VERSION (1.2 or 1.3) and keeps whatever session or
      ticket it got; the
      server must refuse it (522, no data) and refuse it again when it comes back
      with that session; the client's own resumed connection then gets the file.
  tls_attacks.py HOST PORT CA stalled-abort FILE
      The client starts a large download, reads nothing, and sends ABOR inside
      TLS: 426 and 226 come at once, and the session answers NOOP while the data
      connection is still open and unread.
  tls_attacks.py HOST PORT CA reset-upload NAME
      The client sends part of an upload and then resets the data connection
      (no close_notify, no FIN): the server must not call that a complete file.
  tls_attacks.py HOST PORT CA clean-quit
      After QUIT the control connection ends with the server's close_notify, not
      with a bare close that a TLS client must take for a truncation.
  tls_attacks.py HOST PORT CA pipelined
      The handshake's first bytes are sent together with AUTH TLS, before the 234:
      the server must end the session instead of reading them as plain text.
"""
import socket
import ssl
import struct
import sys
import time

TIMEOUT = 20


def reply(control):
    """One whole reply (the last line of a multi-line one) from a file object."""
    line = control.readline()
    if not line:
        raise EOFError("control connection closed")
    text = line.decode().rstrip("\r\n")
    if len(text) > 3 and text[3] == "-":
        code = text[:3]
        while True:
            more = control.readline().decode().rstrip("\r\n")
            if more.startswith(code + " "):
                return more
    return text


def expect(control, code):
    text = reply(control)
    if not text.startswith(code):
        raise AssertionError("expected %s, got %r" % (code, text))
    return text


class Session:
    """A client's control connection, logged in anonymously under PROT P."""

    def __init__(self, host, port, context):
        raw = socket.create_connection((host, port), timeout=TIMEOUT)
        self.host = host
        self.context = context
        plain = raw.makefile("rb")
        expect(plain, "220")
        raw.sendall(b"AUTH TLS\r\n")
        expect(plain, "234")
        # A close without close_notify raises instead of reading as an end.
        self.sock = context.wrap_socket(raw, server_hostname=host, suppress_ragged_eofs=False)
        self.file = self.sock.makefile("rb")
        for command, code in (("USER anonymous", "331"), ("PASS guest@", "230"),
                              ("PBSZ 0", "200"), ("PROT P", "200"), ("TYPE I", "200")):
            self.command(command, code)

    def command(self, line, code):
        self.sock.sendall(line.encode() + b"\r\n")
        return expect(self.file, code)

    def passive_port(self):
        text = self.command("EPSV", "229")
        return int(text.split("|")[3])

    def open_data(self, command):
        """Send a transfer command and open its data connection on the control
        connection's session, as a well-behaved client does; after the 150."""
        raw = socket.create_connection((self.host, self.passive_port()), timeout=TIMEOUT)
        self.sock.sendall(command.encode() + b"\r\n")
        conn = self.context.wrap_socket(raw, server_hostname=self.host, session=self.sock.session)
        expect(self.file, "150")
        return conn


def stranger_context(version):
    """A client of one TLS version that trusts anything: all it wants is a
    session or ticket to come back with."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    chosen = ssl.TLSVersion.TLSv1_2 if version == "1.2" else ssl.TLSVersion.TLSv1_3
    context.minimum_version = chosen
    context.maximum_version = chosen
    return context


def theft(host, port, ca, name, size, version):
    context = ssl.create_default_context(cafile=ca)
    victim = Session(host, port, context)
    stranger = stranger_context(version)
    kept = None
    for attempt in range(2):
        data_port = victim.passive_port()
        # Connected before the client sends RETR: the server accepts this first.
        raw = socket.create_connection((host, data_port), timeout=TIMEOUT)
        victim.sock.sendall(("RETR %s\r\n" % name).encode())
        got = b""
        resumed = False
        conn = None
        try:
            conn = stranger.wrap_socket(raw, session=kept)
            resumed = conn.session_reused
            while True:
                piece = conn.recv(65536)
                if not piece:
                    break
                got += piece
        except (ssl.SSLError, OSError):
            pass
        if conn is not None:
            # Taken after the reads: TLS 1.3 tickets come after the handshake.
            kept = conn.session
            try:
                # A close_notify of its own, so its TLS library keeps the session
                # resumable whatever the server did.
                conn.unwrap()
            except (ssl.SSLError, OSError):
                pass
        raw.close()
        first = reply(victim.file)
        last = reply(victim.file) if first.startswith("150") else first
        if not last.startswith("522") or got or resumed:
            raise AssertionError("attempt %d: replies %r/%r, %d bytes, resumed %s"
                                 % (attempt, first, last, len(got), resumed))
        if kept is None:
            raise AssertionError("the stranger got no session to come back with")
    # The client itself, resuming its control connection's session, still works.
    conn = victim.open_data("RETR " + name)
    got = b""
    while True:
        piece = conn.recv(65536)
        if not piece:
            break
        got += piece
    conn.close()
    expect(victim.file, "226")
    if len(got) != size:
        raise AssertionError("the client got %d bytes of %d" % (len(got), size))


def stalled_abort(host, port, ca, name):
    context = ssl.create_default_context(cafile=ca)
    client = Session(host, port, context)
    conn = client.open_data("RETR " + name)
    conn.recv(1000)  # the copy has started; from now on nothing more is read
    # Time for the server to fill both ends' socket buffers and wait for room.
    time.sleep(1)
    client.command("ABOR", "426")
    expect(client.file, "226")
    client.command("NOOP", "200")
    conn.close()
    client.command("NOOP", "200")


def reset_upload(host, port, ca, name):
    context = ssl.create_default_context(cafile=ca)
    client = Session(host, port, context)
    conn = client.open_data("STOR " + name)
    conn.sendall(b"x" * (2 * 1024 * 1024))
    # A reset instead of an end: linger 0 makes close send RST.
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()  # no close_notify: Python's close only closes the socket
    last = reply(client.file)
    if last.startswith("226"):
        raise AssertionError("a reset upload was reported complete: %r" % last)
    client.command("NOOP", "200")


def clean_quit(host, port, ca):
    context = ssl.create_default_context(cafile=ca)
    # Python may take a bare close for an end; here it must not.
    context.options &= ~getattr(ssl, "OP_IGNORE_UNEXPECTED_EOF", 0)
    client = Session(host, port, context)
    client.command("QUIT", "221")
    # SSLEOFError here would mean the connection was closed without close_notify.
    rest = client.sock.recv(100)
    if rest:
        raise AssertionError("bytes after 221: %r" % rest)


def pipelined(host, port, ca):
    raw = socket.create_connection((host, port), timeout=TIMEOUT)
    plain = raw.makefile("rb")
    expect(plain, "220")
    # What a client that did not wait would send: AUTH TLS and a ClientHello in
    # one segment.
    hello = ssl.MemoryBIO()
    outgoing = ssl.MemoryBIO()
    context = ssl.create_default_context(cafile=ca)
    tls = context.wrap_bio(hello, outgoing, server_hostname=host)
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    raw.sendall(b"AUTH TLS\r\n" + outgoing.read())
    expect(plain, "234")
    rest = plain.read()
    if rest:
        raise AssertionError("the server went on: %r" % rest[:200])


def main():
    host, port, ca, scenario = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    if scenario == "theft":
        theft(host, port, ca, sys.argv[5], int(sys.argv[6]), sys.argv[7])
    elif scenario == "stalled-abort":
        stalled_abort(host, port, ca, sys.argv[5])
    elif scenario == "reset-upload":
        reset_upload(host, port, ca, sys.argv[5])
    elif scenario == "clean-quit":
        clean_quit(host, port, ca)
    elif scenario == "pipelined":
        pipelined(host, port, ca)
    else:
        raise SystemExit("unknown scenario " + scenario)
    print("ok")


main()
