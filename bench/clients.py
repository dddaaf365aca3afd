#!/usr/bin/python3
"""The benchmark's own FTP clients, run by bench/run as separate processes so that
their CPU is never counted as the server's. Each prints one JSON object.

  clients.py small HOST PORT pasv|port DIR COUNT SECONDS
      Fetches DIR/f0000 .. in one anonymous session with ftplib, one after the
      other, until COUNT files or SECONDS have passed; prints files and seconds.
  clients.py sessions HOST PORT CLIENTS SECONDS
      CLIENTS processes each open short sessions (connect, greeting, USER
      anonymous, PASS, QUIT) one after the other for SECONDS; prints the count.
  clients.py sendfile-server PORT FILE
      A plain sendfile(2) loop of FILE to each connection, behind a minimal HTTP
      reply header so that curl reads it as it reads an FTP download.
"""
import ftplib
import json
import multiprocessing
import os
import socket
import sys
import time


def small(host, port, mode, directory, count, seconds):
    ftp = ftplib.FTP()
    ftp.connect(host, port, timeout=30)
    ftp.login("anonymous", "bench@example.org")
    ftp.set_pasv(mode == "pasv")
    ftp.cwd(directory)
    fetched = 0
    received = 0

    def take(block):
        nonlocal received
        received += len(block)

    start = time.monotonic()
    deadline = start + seconds
    while fetched < count and time.monotonic() < deadline:
        ftp.retrbinary("RETR f%04d" % fetched, take)
        fetched += 1
    elapsed = time.monotonic() - start
    try:
        ftp.quit()
    except (OSError, EOFError, ftplib.Error):
        ftp.close()
    return {"files": fetched, "seconds": elapsed, "bytes": received}


def read_reply(sock, buffer):
    """Reads one whole reply (multi-line ones included); returns its code and the
    bytes left over after it."""
    code = None
    while True:
        while b"\n" not in buffer:
            data = sock.recv(4096)
            if not data:
                raise ConnectionError("closed")
            buffer += data
        line, buffer = buffer.split(b"\n", 1)
        if code is None:
            code = line[:3]
        if line[:3] == code and line[3:4] == b" ":
            return int(code), buffer


def anonymous_login(sock, buffer):
    """Greeting, USER anonymous and PASS; returns the bytes read past the last
    reply. pure-ftpd logs anonymous users in at USER already (230, no PASS)."""
    code, buffer = read_reply(sock, buffer)
    if code != 220:
        raise ConnectionError("greeting %d" % code)
    sock.sendall(b"USER anonymous\r\n")
    code, buffer = read_reply(sock, buffer)
    if code == 331:
        sock.sendall(b"PASS bench@example.org\r\n")
        code, buffer = read_reply(sock, buffer)
    if code != 230:
        raise ConnectionError("login %d" % code)
    return buffer


def one_session(host, port):
    with socket.create_connection((host, port), timeout=10) as sock:
        buffer = anonymous_login(sock, b"")
        sock.sendall(b"QUIT\r\n")
        read_reply(sock, buffer)


def session_loop(host, port, start, seconds, results):
    while time.time() < start:
        time.sleep(0.001)
    done = failed = 0
    first_error = ""
    deadline = start + seconds
    while time.time() < deadline:
        try:
            one_session(host, port)
            done += 1
        except OSError as error:
            failed += 1
            first_error = first_error or "%s: %s" % (type(error).__name__, error)
            if failed > 50:
                break
    results.put((done, failed, first_error))


def sessions(host, port, clients, seconds):
    results = multiprocessing.Queue()
    # Every client starts at the same moment, after all have been forked.
    start = time.time() + 0.2
    workers = [multiprocessing.Process(target=session_loop, args=(host, port, start, seconds, results))
               for _ in range(clients)]
    for worker in workers:
        worker.start()
    done = failed = 0
    errors = []
    for _ in workers:
        d, f, e = results.get(timeout=seconds + 60)
        done += d
        failed += f
        if e:
            errors.append(e)
    for worker in workers:
        worker.join(10)
    return {"sessions": done, "failed": failed, "seconds": seconds, "error": errors[0] if errors else ""}


def sendfile_server(port, path):
    size = os.path.getsize(path)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(16)
    with open(path, "rb") as source:
        while True:
            conn, _ = listener.accept()
            with conn:
                try:
                    serve_file(conn, source, size)
                except OSError:
                    pass  # a reader that went away early; serve the next


def serve_file(conn, source, size):
    request = b""
    while b"\r\n\r\n" not in request:
        data = conn.recv(4096)
        if not data:
            return
        request += data
    conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % size)
    offset = 0
    while offset < size:
        sent = os.sendfile(conn.fileno(), source.fileno(), offset, size - offset)
        if sent <= 0:
            return
        offset += sent


def main(argv):
    what = argv[1]
    if what == "small":
        host, port, mode, directory, count, seconds = argv[2:8]
        print(json.dumps(small(host, int(port), mode, directory, int(count), float(seconds))))
    elif what == "sessions":
        host, port, clients, seconds = argv[2:6]
        print(json.dumps(sessions(host, int(port), int(clients), float(seconds))))
    elif what == "sendfile-server":
        sendfile_server(int(argv[2]), argv[3])
    else:
        sys.exit("clients.py: unknown client " + what)


if __name__ == "__main__":
    main(sys.argv)
