#!/usr/bin/env python3
"""Idle agents for bench/ingest: many kept-alive connections that have each
posted one record and then say nothing, and a probe that times requests while
they are held.

  ingest_idle.py hold HOST PORT PATH N PREFIX NODES TS
      Opens N connections, at most 256 of them under way at once, and on each
      posts one record: node PREFIX-nnnnn (i % NODES), ts TS + i // NODES,
      token "bench-token-" + node. Once every connection has its answer it
      prints "held ok=K other=S failed=F" (200s, other statuses by count,
      connections that failed) and holds them. Each line "check" on standard
      input prints "open=N closed=M": how many of them the server has closed
      meanwhile. End of input closes them all.

  ingest_idle.py probe HOST PORT PATH N PREFIX NODES TS PACE_MS
      N requests one after another, each on a new connection, one every
      PACE_MS. Prints "probe ok=K other=S p50_ms=... p99_ms=... max_ms=...",
      each time from connect to the answer's last byte.
"""
import errno
import resource
import selectors
import socket
import sys
import time

UNDER_WAY = 256
ANSWER_TIMEOUT_S = 30


def request(host, port, path, prefix, nodes, ts, i):
    node = "%s-%05d" % (prefix, i % nodes)
    body = ('{"node":"%s","ts":%d,"cpu":%.2f,"ram":%.2f,"disk":%.2f,'
            '"net_rx_total":%d,"net_tx_total":%d}' %
            (node, ts + i // nodes, (i % 10000) / 100, (i % 9000) / 100,
             (i % 8000) / 100, i * 1000, i * 10)).encode()
    head = ("POST %s HTTP/1.1\r\nHost: %s:%d\r\nContent-Type: application/json\r\n"
            "Authorization: Bearer bench-token-%s\r\nContent-Length: %d\r\n\r\n" %
            (path, host, port, node, len(body))).encode()
    return head + body


def answer_status(buf):
    """The status of a complete answer in buf, or None while it is incomplete."""
    end = buf.find(b"\r\n\r\n")
    if end < 0:
        return None
    lines = buf[:end].split(b"\r\n")
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    if len(buf) < end + 4 + length:
        return None
    return int(lines[0].split()[1])


class Conn:
    def __init__(self, sock, req):
        self.sock = sock
        self.out = req
        self.buf = b""


def hold(host, port, path, n, prefix, nodes, ts):
    sel = selectors.DefaultSelector()
    held, under_way = [], {}
    ok, other, failed = 0, {}, 0
    next_i = 0

    def finish(c, status):
        nonlocal ok, failed
        sel.unregister(c.sock)
        del under_way[c.sock]
        if status == 200:
            ok += 1
        elif status is None:
            failed += 1
        else:
            other[status] = other.get(status, 0) + 1
        if status is None:
            c.sock.close()
        else:
            held.append(c.sock)

    while next_i < n or under_way:
        while next_i < n and len(under_way) < UNDER_WAY:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            s.connect_ex((host, port))
            c = Conn(s, request(host, port, path, prefix, nodes, ts, next_i))
            sel.register(s, selectors.EVENT_WRITE, c)
            under_way[s] = c
            next_i += 1
        ready = sel.select(timeout=ANSWER_TIMEOUT_S)
        if not ready:
            for c in list(under_way.values()):
                finish(c, None)
            continue
        for key, events in ready:
            c = key.data
            try:
                if events & selectors.EVENT_WRITE:
                    err = c.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                    if err:
                        raise OSError(err, errno.errorcode.get(err, "connect"))
                    c.out = c.out[c.sock.send(c.out):]
                    if not c.out:
                        sel.modify(c.sock, selectors.EVENT_READ, c)
                    continue
                data = c.sock.recv(65536)
                if not data:
                    raise ConnectionResetError("closed before the answer")
                c.buf += data
                status = answer_status(c.buf)
                if status is not None:
                    finish(c, status)
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                finish(c, None)

    others = ",".join("%d:%d" % kv for kv in sorted(other.items())) or "-"
    print("held ok=%d other=%s failed=%d" % (ok, others, failed), flush=True)
    for line in sys.stdin:
        if line.strip() != "check":
            continue
        still, closed = 0, 0
        for s in held:
            try:
                if s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b"":
                    closed += 1
                else:
                    still += 1
            except BlockingIOError:
                still += 1
            except OSError:
                closed += 1
        print("open=%d closed=%d" % (still, closed), flush=True)
    for s in held:
        s.close()


def probe(host, port, path, n, prefix, nodes, ts, pace_ms):
    times, ok, other = [], 0, {}
    start = time.monotonic()
    for i in range(n):
        wait = start + i * pace_ms / 1000 - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        req = request(host, port, path, prefix, nodes, ts, i)
        t0 = time.perf_counter()
        status = None
        try:
            with socket.create_connection((host, port), timeout=ANSWER_TIMEOUT_S) as s:
                s.sendall(req)
                buf = b""
                while status is None:
                    data = s.recv(65536)
                    if not data:
                        break
                    buf += data
                    status = answer_status(buf)
        except OSError:
            pass
        times.append((time.perf_counter() - t0) * 1000)
        if status == 200:
            ok += 1
        else:
            other[status or 0] = other.get(status or 0, 0) + 1
    times.sort()

    def pct(p):
        return times[max(0, -(-p * len(times) // 100) - 1)]

    others = ",".join("%d:%d" % kv for kv in sorted(other.items())) or "-"
    print("probe ok=%d other=%s p50_ms=%.2f p99_ms=%.2f max_ms=%.2f" %
          (ok, others, pct(50), pct(99), times[-1]), flush=True)


def main():
    # Each held connection is a descriptor; take all the system allows.
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    mode, host, port, path, n, prefix, nodes, ts = sys.argv[1:9]
    args = (host, int(port), path, int(n), prefix, int(nodes), int(ts))
    if mode == "hold" and len(sys.argv) == 9:
        hold(*args)
    elif mode == "probe" and len(sys.argv) == 10:
        probe(*args, int(sys.argv[9]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
