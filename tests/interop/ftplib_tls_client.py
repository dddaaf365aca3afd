"""Python's ftplib.FTP_TLS against the server, one scenario per run.

Usage: ftplib_tls_client.py HOST PORT CA_FILE SCENARIO [ARGUMENT...]

The control connection trusts the certificate authority in CA_FILE alone and
checks the host name. Each scenario checks what the server answers, and exits 0
after printing "ok"; a failed check raises, so the traceback on standard error
and a non-zero exit status reach the test (interop/ftplib_tls_test.cpp), which
set up the server's files and checks the server's side.
"""

import ftplib
import io
import re
import ssl
import sys

TIMEOUT = 10
MUST_RESUME = "522 Data connection must resume the TLS session of the control connection."
MUST_PROTECT = "521 Data connections must be protected: send PROT P."


def check(condition, what):
    if not condition:
        raise AssertionError(what)


class ResumingFTP_TLS(ftplib.FTP_TLS):
    """FTP_TLS whose data connections resume the control connection's TLS session.

    Stock FTP_TLS starts a new session on every data connection, which a server
    that ties data connections to their control connection must refuse. Whether
    each data connection did resume is kept in `resumed`.
    """

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.resumed = []
        self.data_session = None  # None: the control connection's

    def ntransfercmd(self, cmd, rest=None):
        conn, size = ftplib.FTP.ntransfercmd(self, cmd, rest)
        if self._prot_p:
            conn = self.context.wrap_socket(conn, server_hostname=self.host,
                                            session=self.data_session or self.sock.session)
            self.resumed.append(conn.session_reused)
        return conn, size


def secure(ftp):
    """AUTH TLS, and the control connection is TLS 1.2 or 1.3."""
    reply = ftp.auth()
    check(reply == "234 Proceed with TLS negotiation.", "AUTH TLS: %r" % reply)
    check(ftp.sock.version() in ("TLSv1.2", "TLSv1.3"), "TLS version %r" % ftp.sock.version())


def protect(ftp):
    reply = ftp.prot_p()
    check(reply == "200 Protection level set to Private.", "PROT P: %r" % reply)


def transfers(ftp, source):
    """bob: MLSD, LIST, an upload and downloads in passive and active mode, all protected."""
    secure(ftp)
    ftp.login("bob", "secret")
    protect(ftp)
    facts = dict(ftp.mlsd("docs", facts=["type", "size"]))
    check(facts.get("guide.txt", {}).get("size") == "8", "MLSD facts: %r" % facts)
    lines = []
    ftp.retrlines("LIST docs", lines.append)
    check(any(line.endswith(" guide.txt") for line in lines), "LIST: %r" % lines)

    with open(source, "rb") as f:
        data = f.read()
    ftp.storbinary("STOR uploaded.bin", io.BytesIO(data), blocksize=16384)
    for passive in (True, False):
        ftp.set_pasv(passive)
        back = io.BytesIO()
        ftp.retrbinary("RETR uploaded.bin", back.write)
        check(back.getvalue() == data, "download (passive %s): %d of %d bytes"
              % (passive, len(back.getvalue()), len(data)))
    check(len(ftp.resumed) == 5 and all(ftp.resumed),
          "data connections that resumed the session: %r" % ftp.resumed)
    ftp.quit()


def abort(ftp, size):
    """Anonymous: STAT, then ABOR, inside TLS during a protected download that the
    client no longer reads."""
    secure(ftp)
    ftp.login()
    protect(ftp)
    ftp.voidcmd("TYPE I")
    data = ftp.transfercmd("RETR pub/huge.bin")
    first = data.recv(8192)
    check(first, "no data before STAT")

    ftp.putcmd("STAT")
    reply = ftp.getmultiline()
    status = re.fullmatch(r"213 Status: (\d+) of %s bytes transferred" % size, reply)
    check(status, "STAT during the transfer: %r" % reply)
    check(0 < int(status.group(1)) < int(size), "bytes done: %r" % reply)

    reply = ftp.abort()  # FTP_TLS sends it in the TLS stream, not as urgent data
    check(reply == "426 Transfer aborted. Data connection closed.", "abort reply: %r" % reply)
    reply = ftp.getresp()
    check(reply == "226 Abort successful", "after 426: %r" % reply)
    data.close()
    # The session goes on.
    check(ftp.voidcmd("NOOP") == "200 NOOP command successful.", "NOOP after ABOR")
    check(ftp.size("pub/huge.bin") == int(size), "SIZE after ABOR")
    ftp.quit()


def refused_download(ftp, transfercmd):
    """RETR pub/small.txt through `transfercmd`: the server must refuse the data
    connection with 522 and send nothing on it. The session goes on."""
    received = b""
    try:
        with transfercmd("RETR pub/small.txt")[0] as conn:
            while True:
                block = conn.recv(8192)
                if not block:
                    break
                received += block
        reply = ftp.getmultiline()
    except ftplib.error_perm as refused:  # refused before the 150
        reply = str(refused)
    except (ssl.SSLError, OSError):  # the server broke off the handshake
        reply = ftp.getmultiline()
    check(reply == MUST_RESUME, "reply: %r" % reply)
    check(received == b"", "received over the refused connection: %r" % received)
    check(ftp.voidcmd("NOOP") == "200 NOOP command successful.", "NOOP after the refusal")


def stock(ftp):
    """Anonymous with stock FTP_TLS: its data connection starts a session of its own."""
    secure(ftp)
    ftp.login()
    protect(ftp)
    refused_download(ftp, lambda command: ftplib.FTP_TLS.ntransfercmd(ftp, command))
    ftp.quit()


def foreign(ftp):
    """Two anonymous sessions: the second one's data connection offers the first
    one's TLS session, which only the first one's server may resume."""
    secure(ftp)
    ftp.login()
    other = ResumingFTP_TLS(context=ftp.context, timeout=TIMEOUT)
    other.connect(ftp.host, ftp.port)
    secure(other)
    other.login()
    protect(other)
    other.data_session = ftp.sock.session
    refused_download(other, other.ntransfercmd)
    check(other.resumed == [False], "resumed: %r" % other.resumed)
    # The same session resumes where it belongs.
    protect(ftp)
    back = io.BytesIO()
    ftp.retrbinary("RETR pub/small.txt", back.write)
    check(back.getvalue() == b"line one\nline two\n", "download: %r" % back.getvalue())
    check(ftp.resumed == [True], "resumed: %r" % ftp.resumed)
    other.quit()
    ftp.quit()


def clear_data(ftp):
    """bob where the class requires protected data: every transfer and listing in
    the clear is refused before it starts, then PROT P lets them through."""
    secure(ftp)
    ftp.login("bob", "secret")
    commands = ["RETR mine.txt", "LIST", "NLST", "MLSD", "STOR new.bin", "STOR docs/guide.txt",
                "APPE new.bin", "APPE mine.txt", "STOU new.bin"]
    for level in ("none yet", "C"):
        if level == "C":
            ftp.voidcmd("PBSZ 0")  # prot_c does not send it
            reply = ftp.prot_c()
            check(reply == "200 Protection level set to Clear.", "PROT C: %r" % reply)
        for command in commands:
            try:
                conn, _ = ftp.ntransfercmd(command)
            except ftplib.error_perm as refused:
                check(str(refused) == MUST_PROTECT, "%s (%s): %s" % (command, level, refused))
                continue
            conn.close()
            raise AssertionError("%s (%s) opened a data connection" % (command, level))
    protect(ftp)
    back = io.BytesIO()
    ftp.retrbinary("RETR mine.txt", back.write)
    check(back.getvalue() == b"bob's\n", "RETR with PROT P: %r" % back.getvalue())
    ftp.quit()


def dialogue(ftp, *commands):
    """Sends each command as it is and prints each reply, followed by an empty line;
    after a 234 reply to AUTH the control connection goes over to TLS."""
    for command in commands:
        ftp.putcmd(command)
        reply = ftp.getmultiline()
        print(reply + "\n")
        if command.upper().startswith("AUTH") and reply.startswith("234"):
            ftp.sock = ftp.context.wrap_socket(ftp.sock, server_hostname=ftp.host)
            ftp.file = ftp.sock.makefile("r", encoding=ftp.encoding)


SCENARIOS = {"transfers": transfers, "abort": abort, "stock": stock, "foreign": foreign,
             "clear_data": clear_data, "dialogue": dialogue}


def main():
    host, port, ca_file, scenario = sys.argv[1:5]
    context = ssl.create_default_context(cafile=ca_file)
    ftp = ResumingFTP_TLS(context=context, timeout=TIMEOUT)
    ftp.connect(host, int(port))
    SCENARIOS[scenario](ftp, *sys.argv[5:])
    print("ok")


if __name__ == "__main__":
    main()
