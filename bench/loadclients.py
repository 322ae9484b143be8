"""loadclients.py -- the clients of the latency benchmarks, in a process of
their own: N TCP connections, each sending lines at random (exponential)
intervals, every send stamped with CLOCK_MONOTONIC just before sendall.

    loadclients.py '{"proto": "qb"|"lirc"|"record", "port": P, "clients": N,
                     "interval": S, "duration": S, "seed": K}'

Prints READY once all clients are connected, waits for GO on stdin, sends for
`duration` seconds, then prints one JSON line:
  {"sends": [[client, id, t_ns], ...], "replies": R, "closed": C,
   "codes": [[client, t_ns], ...]}
"record" clients send one quillbeam_record line after GO and then only listen:
`codes` holds the moment each of them received each NUL-terminated code;
they stop when stdin says STOP (or after `duration`)."""
import heapq
import json
import random
import selectors
import socket
import sys
import time

QB_LINE = 'quillbeam_send -e1 -r 0000 006D 0002 0000 0010 %04X\0'
QB_ID_BASE = 0x0100     # ids 0x0100..0x7FFF: the space of the code names the send
QB_ID_SPAN = 0x7F00
LIRC_LINE = 'SEND_ONCE bench k%d\n'
LIRC_KEYS = 64


def connect_all(port, n):
    socks = []
    for _ in range(n):
        deadline = time.monotonic() + 30
        while True:
            try:
                s = socket.create_connection(('127.0.0.1', port), timeout=5)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        socks.append(s)
        # The daemon takes one connection per pass and its backlog is short.
        time.sleep(0.002)
    return socks


def main():
    spec = json.loads(sys.argv[1])
    proto = spec['proto']
    socks = connect_all(spec['port'], spec['clients'])
    sel = selectors.DefaultSelector()
    for i, s in enumerate(socks):
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ, i)
    sel.register(sys.stdin, selectors.EVENT_READ, -1)
    print('READY', flush=True)
    if sys.stdin.readline().strip() != 'GO':
        return
    rng = random.Random(spec.get('seed', 1))
    now = time.monotonic_ns()
    end = now + int(spec['duration'] * 1e9)
    interval = spec.get('interval', 1.0)
    sends, codes = [], []
    replies = closed = 0
    buffers = [b''] * len(socks)
    heap = []
    if proto == 'record':
        for s in socks:
            s.setblocking(True)
            s.sendall(b'quillbeam_record bench \0')
            s.setblocking(False)
    else:
        heap = [(now + int(rng.expovariate(1.0 / interval) * 1e9), i) for i in range(len(socks))]
        heapq.heapify(heap)
    seq = 0
    open_socks = len(socks)
    while open_socks > 0:
        now = time.monotonic_ns()
        if now >= end:
            break
        wake = min(end, heap[0][0]) if heap else end
        for key, _ in sel.select(max(0.0, (wake - now) / 1e9)):
            i = key.data
            if i < 0:
                if sys.stdin.readline().strip() in ('STOP', ''):
                    end = 0
                    sel.unregister(sys.stdin)
                continue
            try:
                data = key.fileobj.recv(65536)
            except BlockingIOError:
                continue
            t = time.monotonic_ns()
            if not data:
                sel.unregister(key.fileobj)
                closed += 1
                open_socks -= 1
                continue
            if proto == 'lirc':
                replies += data.count(b'\nEND\n')
            else:
                # Codes are NUL-terminated; the time is that of the read
                # that brought the NUL.
                buf = buffers[i] + data
                *done, buffers[i] = buf.split(b'\0')
                codes += [[i, t] for _ in done]
        now = time.monotonic_ns()
        while heap and heap[0][0] <= now:
            _, i = heapq.heappop(heap)
            if proto == 'qb':
                ident = QB_ID_BASE + seq % QB_ID_SPAN
                msg = (QB_LINE % ident).encode()
            else:
                ident = seq % LIRC_KEYS
                msg = (LIRC_LINE % ident).encode()
            seq += 1
            s = socks[i]
            s.setblocking(True)
            t = time.monotonic_ns()
            s.sendall(msg)
            s.setblocking(False)
            sends.append([i, ident, t])
            heapq.heappush(heap, (now + int(rng.expovariate(1.0 / interval) * 1e9), i))
    for s in socks:
        s.close()
    print(json.dumps({'sends': sends, 'replies': replies, 'closed': closed, 'codes': codes}),
          flush=True)


if __name__ == '__main__':
    main()
