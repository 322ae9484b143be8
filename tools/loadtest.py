#!/usr/bin/python3
"""loadtest.py -- load and fault run of the real quillbeamd against software
Quillbeams (tools/qbsim): hundreds of TCP clients on loopback while devices
are unplugged and re-plugged; checks that no send line and no code is lost,
duplicated or spoiled and that the daemon's descriptors and memory stay flat.

    /usr/bin/python3 tools/loadtest.py [--short] [--seed N] [BUILD_DIR]

Clients of one round, mixed at random (seeded): valid send lines (whole, in
pieces, several in one message, long ones), garbage, near misses and bad send
lines, messages over 16384 bytes, messages never finished, connect-and-vanish,
record clients that leave or die (reset) in the middle of the broadcast, and
record clients that never read. Long-lived record clients, real
quillbeam_record processes among them (one killed mid-run), stay connected
throughout while every attached receiver hears codes. Two devices are the
transmit targets; a third (in the first scan) and a fourth (plugged in later)
are unplugged and re-plugged all the time and are never sent to.

Every valid line carries its client id and sequence number in its durations,
every pressed code its number in its bursts, so the device journal tells
which line or code each packet belongs to. Descriptors (/proc/PID/fd) and
VmRSS are taken after the warm-up round and after the last round, each time
with only the long-lived clients connected and the same devices attached.

Loopback only; the run is bounded in clients and in time and stops by
itself. As root it runs in a network namespace of its own (unshare -n), so it
never meets another daemon on port 65123. Exit status 0 when every check
passed, 1 when one failed, 2 when the run could not be set up.
"""
import argparse
import array
import concurrent.futures
import fcntl
import os
import random
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, 'qbsim'))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), 'bench'))
from benchlib import Proc

PORT = 65123
MAX_MESSAGE = 16384
TAG_LINE = 0x0100           # first duration of every load-test send line
TAG_OVERSIZED = 0x7FFF      # sequence number of oversized lines
FREQ_WORD = 0x006D          # Pronto frequency word of every code here
TARGETS = ('1/2', '1/3')    # transmit targets, 4 emitters each: emitters 1-8
PLUGGED = ('1/4', '2/7')    # unplugged and re-plugged; never sent to
MASKS = ('1', '2', '8', '10', '80', '11', '3', '30', 'F', 'F0', 'FF', '81')

MODES = {
    # rounds (the first is the warm-up), clients per round, workers at once,
    # long-lived record clients, hot-plug cycles per round, time limit (s)
    'short': dict(rounds=3, clients=140, workers=8, listeners=6, cycles=3, limit=170),
    'full': dict(rounds=6, clients=300, workers=12, listeners=12, cycles=6, limit=900),
}

KIND_WEIGHTS = [('send', 40), ('garbage', 14), ('oversized', 5), ('unfinished', 8),
                ('vanish', 12), ('record_leaves', 8), ('record_dies', 9), ('stalled', 4)]


def say(text):
    print(text, flush=True)


# ---------------------------------------------------------------------------
# network namespace

def reexec_in_netns():
    """As root, run again inside a fresh network namespace with lo up; returns
    only when that is not possible (then the run uses the machine's loopback)."""
    if os.environ.get('QB_LOADTEST_NETNS') == '1' or os.geteuid() != 0:
        return
    if not (shutil.which('unshare') and shutil.which('ip')):
        return
    probe = subprocess.run(['unshare', '-n', 'true'], capture_output=True)
    if probe.returncode != 0:
        return
    env = dict(os.environ, QB_LOADTEST_NETNS='1')
    argv = ['unshare', '-n', '--', 'sh', '-c', 'ip link set lo up && exec "$0" "$@"',
            sys.executable, os.path.abspath(__file__)] + sys.argv[1:]
    os.execvpe('unshare', argv, env)


# ---------------------------------------------------------------------------
# codes and lines

def pronto(durations):
    return '0000 %04X %04X 0000 %s' % (FREQ_WORD, len(durations) // 2,
                                       ' '.join('%04X' % d for d in durations))


def line_durations(cid, seq, extra):
    """Durations of one valid line: tag, client id, sequence number, tag, then
    `extra` filler words (all below 0x8000: bit 15 marks a burst)."""
    filler = [0x10 + (cid * 7 + seq * 13 + j * 5) % 0x700 for j in range(extra)]
    return [TAG_LINE, cid, seq, TAG_LINE] + filler


def mask_words(option):
    """Emitter word per target for '-eN' or '-bMASK' (emitters 1-4 on the
    first target, 5-8 on the second)."""
    if option.startswith('-e'):
        bits = 1 << (int(option[2:]) - 1)
    else:
        bits = int(option[2:], 16)
    words = {}
    for i, dev in enumerate(TARGETS):
        w = (bits >> (4 * i)) & 0xF
        if w:
            words[dev] = w
    return words


def code_durations(k, devidx):
    """A pressed code: its number in three bursts (bursts are received exactly)."""
    return [0x0200 + devidx, 0x0010, 0x1000 + (k & 0xFFF), 0x0012, 0x1000 + (k >> 12), 0x0014]


def received_text(durations, period):
    """The Pronto text that the daemon builds from a pressed code: bursts as
    they are, spaces through ticks and microseconds back to carrier cycles."""
    hz = 1000000 // (period // 48)
    freq = int(1000000 / (hz * 0.241246))
    words = []
    for i, d in enumerate(durations):
        words.append(d if i % 2 == 0 else (d * period // 48) * 48 // period)
    return ('0000 %04X %04X 0000 ' % (freq, len(words)) +
            ''.join('%04X ' % w for w in words) + '\n').encode()


# ---------------------------------------------------------------------------
# the daemon

class DaemonGone(Exception):
    """The daemon exited while the run still needed it."""


class Daemon(Proc):
    """quillbeamd -v, under `wrap` (e.g. valgrind) if given; its output in
    quillbeamd.out."""

    def __init__(self, sim, exe, workdir, wrap=()):
        super().__init__(list(wrap) + [exe, '-v'], os.path.join(workdir, 'quillbeamd.out'),
                         env=sim.env(), cwd=workdir)

    def target_pid(self):
        """The daemon's own pid (under a wrapper such as valgrind the same
        process, which execs the tool)."""
        return self.pid

    def fd_snapshot(self, times=10):
        """Descriptors present in every one of `times` looks 20 ms apart (the
        hot-plug check opens device nodes for a moment), split into the
        daemon's own and the unix sockets that the emulator's preload opens
        for each device node (the daemon itself makes no unix socket)."""
        common = None
        for i in range(times):
            now = set(self.fd_targets())
            common = now if common is None else common & now
            time.sleep(0.02)
        own = sorted((t for t in common if not t.split(': ', 1)[1].startswith('unix')),
                     key=lambda t: int(t.split(':')[0]))
        return own, len(common) - len(own)

    def fd_targets(self):
        """What each descriptor is; a TCP socket as its ports and state."""
        tcp = {}
        unix = set()
        try:
            with open('/proc/%d/net/unix' % self.target_pid()) as f:
                for row in f.read().split('\n')[1:]:
                    p = row.split()
                    if len(p) > 6:
                        unix.add(p[6])
        except OSError:
            pass
        states = {'01': 'ESTABLISHED', '06': 'TIME_WAIT', '07': 'CLOSE', '08': 'CLOSE_WAIT',
                  '0A': 'LISTEN', '04': 'FIN_WAIT1', '05': 'FIN_WAIT2', '09': 'LAST_ACK'}
        try:
            with open('/proc/%d/net/tcp' % self.target_pid()) as f:
                for row in f.read().split('\n')[1:]:
                    p = row.split()
                    if len(p) > 9:
                        tcp[p[9]] = 'tcp %d->%d %s' % (int(p[1].split(':')[1], 16), int(
                            p[2].split(':')[1], 16), states.get(p[3], p[3]))
        except OSError:
            pass
        d = '/proc/%d/fd' % self.target_pid()
        out = []
        for n in sorted(os.listdir(d), key=int):
            try:
                target = os.readlink(os.path.join(d, n))
            except OSError:
                continue
            m = re.match(r'socket:\[(\d+)\]', target)
            if m and m.group(1) in tcp:
                target = tcp[m.group(1)]
            elif m:
                # The daemon makes only TCP sockets; any other one is the
                # emulator preload's, listed in net/unix or not.
                target = 'unix ' + target
            out.append('%s: %s' % (n, target))
        return out

    def under_a_memory_tool(self):
        """True under valgrind or ASan, whose own memory (shadow, quarantine)
        makes VmRSS grow whatever the daemon does."""
        pid = self.target_pid()
        if os.path.basename(os.readlink('/proc/%d/exe' % pid)) != 'quillbeamd':
            return True
        with open('/proc/%d/maps' % pid) as f:
            return 'libasan' in f.read()

    def rss_kb(self):
        with open('/proc/%d/status' % self.target_pid()) as f:
            for line in f:
                if line.startswith('VmRSS:'):
                    return int(line.split()[1])
        return -1

    def stop(self):
        # Under a memory tool the daemon takes a while to finish.
        return super().stop(20)


def connect(timeout=15.0):
    """A connection to the daemon; retried while it is refused (the daemon
    accepts one connection per pass and its backlog is 3)."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            return socket.create_connection(('127.0.0.1', PORT), timeout=timeout)
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def reset_close(sock):
    """Close so that the peer sees a reset (a client that dies)."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
    except OSError:
        pass
    sock.close()


def wait_acked(sock, seconds):
    """True once the peer's host has acknowledged every byte sent (nothing
    left in the send queue); False after `seconds`. A connection that
    connect() reported but the daemon's listen queue (backlog 3) has not
    taken stays unacknowledged."""
    deadline = time.monotonic() + seconds
    left = array.array('i', [0])
    while True:
        fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, left, True)
        if left[0] == 0:
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(0.005)


def listen_counters():
    """The kernel's ListenOverflows and ListenDrops (this network namespace)."""
    with open('/proc/net/netstat') as f:
        rows = [line.split() for line in f if line.startswith('TcpExt:')]
    fields = dict(zip(rows[0][1:], rows[1][1:]))
    return int(fields.get('ListenOverflows', 0)), int(fields.get('ListenDrops', 0))


def drain(sock, seconds):
    """Read and drop what arrives for `seconds`; True when the daemon closed."""
    deadline = time.monotonic() + seconds
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        sock.settimeout(min(left, 0.5))
        try:
            if not sock.recv(65536):
                return True
        except socket.timeout:
            continue
        except OSError:
            return True


# ---------------------------------------------------------------------------
# record listeners

class Listener:
    """A record client that reads every code until told to stop."""

    def __init__(self, name, register=True):
        self.name = name
        self.sock = connect()
        self.buf = b''
        self.codes = []
        self.closed_by_daemon = False
        self.stop_at = None
        self.register = register
        self.thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        if self.register:
            self.sock.sendall(b'quillbeam_record %s \0' % self.name.encode())
        self.thread.start()

    def _take(self, chunk):
        self.buf += chunk
        *whole, self.buf = self.buf.split(b'\0')
        self.codes.extend(whole)

    def _run(self):
        self.sock.settimeout(0.2)
        while True:
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                if self.stop_at is not None and time.monotonic() >= self.stop_at:
                    break
                continue
            except OSError:
                self.closed_by_daemon = True
                break
            if not chunk:
                self.closed_by_daemon = True
                break
            self._take(chunk)
        self.sock.close()

    def finish(self, quiet=1.0):
        """Stop once nothing has come for `quiet` seconds."""
        self.stop_at = time.monotonic() + quiet
        self.thread.join(30)


class Recorder:
    """A real quillbeam_record in network mode (display or button mode)."""

    LINE = re.compile(r"^Code at [ 0-9.]+kHz(?: \(Press 'Enter' to write to '[^']*'\))?: (.*)$")

    def __init__(self, exe, workdir, args, name):
        self.name = name
        self.out_path = os.path.join(workdir, name + '.out')
        self.out = open(self.out_path, 'wb')
        self.proc = subprocess.Popen([exe, '-n127.0.0.1'] + args, cwd=workdir,
                                     stdin=subprocess.PIPE, stdout=self.out,
                                     stderr=subprocess.STDOUT)
        self.killed = False

    def output(self):
        with open(self.out_path, 'rb') as f:
            return f.read().decode('utf-8', 'replace')

    def codes(self):
        return [m.group(1).encode() + b'\n' for m in
                (self.LINE.match(line) for line in self.output().split('\n')) if m]

    def kill(self):
        self.killed = True
        self.proc.kill()
        self.proc.wait()

    def finish(self):
        if self.killed:
            return self.proc.returncode
        try:
            self.proc.stdin.write(b'\n')
            self.proc.stdin.flush()
            return self.proc.wait(20)
        except (OSError, subprocess.TimeoutExpired):
            self.proc.kill()
            return self.proc.wait()
        finally:
            self.out.close()


# ---------------------------------------------------------------------------
# the run

class Run:
    def __init__(self, args, build):
        from qbsim import Sim, pronto_period_ticks
        self.args = args
        self.mode = dict(MODES['short' if args.short else 'full'])
        if args.rounds:
            self.mode['rounds'] = args.rounds
        if args.clients:
            self.mode['clients'] = args.clients
        self.rng = random.Random(args.seed)
        self.build = build
        # The button recorder saves (and syncs) every code: keep it off disks.
        shm = '/dev/shm' if os.access('/dev/shm', os.W_OK) else None
        self.workdir = tempfile.mkdtemp(prefix='qb-load-', dir=shm)
        self.sim = Sim()
        self.period = pronto_period_ticks(FREQ_WORD)
        self.deadline = time.monotonic() + self.mode['limit']
        self.lock = threading.Lock()
        self.next_cid = 1
        self.expected = []          # (cid, seq, dev, word, durations)
        self.results = []           # one dict per churn client
        self.presses = {}           # packet hex -> (code number, dev)
        self.press_count = 0
        self.stop_pressing = threading.Event()
        self.checkpoints = []       # (label, fds, rss_kb, fd targets, preload sockets)
        self.rss_series = []        # VmRSS after each round, kB
        self.failures = []
        self.notes = []

    # ---- helpers -------------------------------------------------------------
    def cid(self):
        with self.lock:
            c = self.next_cid
            self.next_cid += 1
            return c

    def expect(self, cid, seq, option, durations):
        with self.lock:
            for dev, word in mask_words(option).items():
                self.expected.append((cid, seq, dev, word, durations))

    def time_left(self):
        return self.deadline - time.monotonic()

    def check(self, ok, text):
        if not ok:
            self.failures.append(text)
        return ok

    # ---- devices ---------------------------------------------------------------
    def set_up_devices(self):
        self.devs = self.sim.add_many([
            {'bus': 1, 'dev': 2, 'emitters': 4, 'pdata': {'name': 'LoadA'}},
            {'bus': 1, 'dev': 3, 'emitters': 4, 'pdata': {'name': 'LoadB'}},
            {'bus': 1, 'dev': 4, 'emitters': 2, 'pdata': {'name': 'Plug1'}},
            {'bus': 2, 'dev': 7, 'emitters': 2, 'attached': False, 'pdata': {'name': 'Plug2'}},
        ])
        self.index = {d.id: i for i, d in enumerate(self.devs)}

    def presser(self):
        """Keeps one or two codes waiting on every attached receiver, so that
        no receive poll of the daemon waits for its 5 s time-out."""
        k = 0
        while not self.stop_pressing.is_set():
            for d in self.devs:
                if not d.attached or d.gone or d.pending_ir() >= 2:
                    continue
                k += 1
                pkts = d.press(pronto=pronto(code_durations(k, self.index[d.id])))
                with self.lock:
                    for p in pkts:
                        self.presses[p.hex()] = (k, d.id)
                    self.press_count = k
            time.sleep(0.003)

    def hotplug(self, cycles, rng):
        """Unplug and re-plug the two devices that no line sends to; leaves
        the first attached and the second unplugged."""
        h1, h2 = self.sim.get(PLUGGED[0]), self.sim.get(PLUGGED[1])
        for _ in range(cycles):
            if self.time_left() < 30:
                break
            time.sleep(rng.uniform(0.3, 1.0))
            self.sim.unplug(h1)
            time.sleep(rng.uniform(0.6, 1.2))
            self.sim.attach(h1)
            time.sleep(rng.uniform(0.3, 0.8))
            self.sim.attach(h2)
            time.sleep(rng.uniform(0.6, 1.2))
            self.sim.unplug(h2)

    # ---- churn clients ---------------------------------------------------------------
    def client_send(self, rng, cid):
        n = rng.randint(1, 5)
        style = rng.choice(['whole', 'whole', 'pieces', 'batch'])
        lines = []
        for seq in range(1, n + 1):
            option = rng.choice(['-e%d' % rng.randint(1, 8), '-b' + rng.choice(MASKS)])
            extra = rng.choice([0, 0, 2, 10, rng.randint(100, 400)])
            durations = line_durations(cid, seq, extra)
            self.expect(cid, seq, option, durations)
            lines.append(('quillbeam_send %s -r %s' % (option, pronto(durations))).encode() + b'\0')
        s = connect()
        port = s.getsockname()[1]
        if rng.random() < 0.5:
            drain(s, rng.uniform(0.05, 0.4))   # codes reach it before it sends
        if style == 'batch':
            s.sendall(b''.join(lines))
        else:
            for line in lines:
                if style == 'pieces':
                    cuts = sorted(rng.sample(range(1, len(line)), min(3, len(line) - 1)))
                    start = 0
                    for c in cuts + [len(line)]:
                        s.sendall(line[start:c])
                        start = c
                        time.sleep(rng.uniform(0.002, 0.03))
                else:
                    s.sendall(line)
        # Wait until the daemon's host has every byte: a close with codes
        # unread resets the connection and drops what the stack still holds.
        acked = wait_acked(s, 10.0)
        graceful = rng.random() < 0.3
        if graceful:
            try:
                s.shutdown(socket.SHUT_WR)
                drain(s, 10.0)
            except OSError:     # reset: a connection the daemon never took
                pass
        s.close()   # at once, codes unread: its stack answers with a reset
        return {'kind': 'send', 'cid': cid, 'lines': n, 'style': style, 'port': port,
                'acked': acked, 'graceful': graceful}

    def garbage_message(self, rng, cid):
        """A message that must run nothing: random bytes, near misses of the
        two command words, and send lines that the interpreter refuses."""
        d = pronto(line_durations(cid, 1, 0))
        choices = [
            # random bytes, NULs inside included; never a 'q' in front
            lambda: bytes([rng.choice([b for b in range(1, 256) if b != ord('q')])]) +
            bytes(rng.randrange(256) for _ in range(rng.randint(0, 3000))),
            lambda: ('quillbeam_send-e1 -r %s' % d).encode(),
            lambda: ('quillbeam_sendx -e1 -r %s' % d).encode(),
            lambda: ('QUILLBEAM_SEND -e1 -r %s' % d).encode(),
            lambda: b'quillbeam_record',
            lambda: b'quillbeam_recordX y ',
            lambda: ('quillbeam_send -e0 -r %s' % d).encode(),
            lambda: ('quillbeam_send -e5000 -r %s' % d).encode(),
            lambda: ('quillbeam_send -e1 -r 0000 0000 0002 0000 %04X %04X' % (TAG_LINE, cid)).encode(),
            lambda: b'quillbeam_send -e1 no_such_file_%d' % cid,
            lambda: ('quillbeam_send -sNoSuchName -r %s' % d).encode(),
            lambda: b'quillbeam_send ' + b'-q ' * 1500,
            lambda: b'quillbeam_send -x -y -z',
        ]
        return rng.choice(choices)() + b'\0'

    def client_garbage(self, rng, cid):
        msg = self.garbage_message(rng, cid)
        s = connect()
        s.sendall(msg)
        if rng.random() < 0.5:
            drain(s, rng.uniform(0.05, 0.3))
        s.close()
        return {'kind': 'garbage', 'cid': cid}

    def client_oversized(self, rng, cid):
        head = 'quillbeam_send -e1 -r %s ' % pronto(line_durations(cid, TAG_OVERSIZED, 0))
        body = head.encode() + b'0010 ' * ((MAX_MESSAGE + rng.randint(1, 4000)) // 5)
        if rng.random() < 0.3:
            body = bytes(rng.randrange(1, 256) for _ in range(MAX_MESSAGE + rng.randint(1, 3000)))
        s = connect()
        try:
            s.sendall(body + b'\0')
        except OSError:
            pass
        closed = drain(s, 20.0)
        s.close()
        return {'kind': 'oversized', 'cid': cid, 'closed_by_daemon': closed}

    def client_unfinished(self, rng, cid):
        line = ('quillbeam_send -e2 -r %s' % pronto(line_durations(cid, 1, 0))).encode()
        s = connect()
        s.sendall(line[:rng.randint(1, len(line))])
        closed = drain(s, rng.uniform(0.5, 5.0))
        if rng.random() < 0.5:
            reset_close(s)
        else:
            s.close()
        return {'kind': 'unfinished', 'cid': cid, 'closed_by_daemon': closed}

    def client_vanish(self, rng):
        s = connect()
        how = rng.choice(['close', 'reset', 'half'])
        if how == 'reset':
            reset_close(s)
        elif how == 'half':
            s.shutdown(socket.SHUT_WR)
            drain(s, 0.2)
            s.close()
        else:
            s.close()
        return {'kind': 'vanish', 'how': how}

    def client_record(self, rng, cid, dies):
        s = connect()
        port = s.getsockname()[1]
        buf = b''
        request = b'quillbeam_record LOADR%d \0' % cid
        cut = rng.randint(1, len(request))
        s.sendall(request[:cut])
        time.sleep(rng.uniform(0, 0.02))
        s.sendall(request[cut:])
        acked = wait_acked(s, 10.0)
        deadline = time.monotonic() + rng.uniform(0.3, 4.0)
        closed = False
        s.settimeout(0.1)
        while time.monotonic() < deadline:
            try:
                chunk = s.recv(rng.choice([7, 100, 65536]))
            except socket.timeout:
                continue
            except OSError:
                closed = True
                break
            if not chunk:
                closed = True
                break
            buf += chunk
        if dies:
            reset_close(s)     # codes keep coming: dies in the middle of them
        else:
            try:
                s.shutdown(socket.SHUT_WR)
            except OSError:
                pass
            s.close()
        codes = buf.split(b'\0')[:-1]
        return {'kind': 'record_dies' if dies else 'record_leaves', 'cid': cid,
                'codes': codes, 'closed_by_daemon': closed, 'port': port, 'acked': acked}

    def client_stalled(self, rng):
        """Registers and never reads, then dies with codes queued for it: the
        daemon must not wait for it (the others' codes show that)."""
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
        s.settimeout(15)
        deadline = time.monotonic() + 15
        while True:
            try:
                s.connect(('127.0.0.1', PORT))
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        s.sendall(b'quillbeam_record STALL \0')
        time.sleep(rng.uniform(1.0, 4.0))
        reset_close(s)
        return {'kind': 'stalled'}

    def run_client(self, kind, seed):
        rng = random.Random(seed)
        cid = self.cid()
        if self.time_left() < 20:
            return {'kind': kind, 'cid': cid, 'skipped': True}
        try:
            if kind == 'send':
                return self.client_send(rng, cid)
            if kind == 'garbage':
                return self.client_garbage(rng, cid)
            if kind == 'oversized':
                return self.client_oversized(rng, cid)
            if kind == 'unfinished':
                return self.client_unfinished(rng, cid)
            if kind == 'vanish':
                return self.client_vanish(rng)
            if kind == 'stalled':
                return self.client_stalled(rng)
            return self.client_record(rng, cid, dies=(kind == 'record_dies'))
        except OSError as e:
            return {'kind': kind, 'cid': cid, 'error': '%s: %s' % (type(e).__name__, e)}

    def round(self, number):
        kinds = [k for k, _ in KIND_WEIGHTS]
        weights = [w for _, w in KIND_WEIGHTS]
        plan = [(self.rng.choices(kinds, weights)[0], self.rng.getrandbits(32))
                for _ in range(self.mode['clients'])]
        hp = threading.Thread(target=self.hotplug,
                              args=(self.mode['cycles'], random.Random(self.rng.getrandbits(32))))
        t0 = time.monotonic()
        hp.start()
        with concurrent.futures.ThreadPoolExecutor(self.mode['workers']) as pool:
            done = list(pool.map(lambda p: self.run_client(*p), plan))
        hp.join()
        self.results.extend(done)
        self.rss_series.append(self.daemon.rss_kb())
        say('round %d: %d clients in %.1f s, VmRSS %d kB' % (number, len(done), time.monotonic() - t0,
                                                           self.rss_series[-1]))

    # ---- checkpoints ---------------------------------------------------------------
    def settle(self):
        """Time for the daemon to close the round's last clients and to follow
        the last hot-plug change (first plugged device in, second out)."""
        time.sleep(2.0)

    def checkpoint(self, label):
        self.settle()
        # A daemon that died leaves no /proc entries to look at: the run ends
        # with what it said last.
        if self.daemon.proc.poll() is not None:
            raise DaemonGone('the daemon exited (status %s) before the checkpoint %r; its last output:\n%s' % (
                self.daemon.proc.returncode, label, self.daemon.output()[-2000:]))
        self.memory_tool = self.daemon.under_a_memory_tool()
        own, preload = self.daemon.fd_snapshot()
        rss = self.daemon.rss_kb()
        self.checkpoints.append((label, len(own), rss, own, preload))
        say('%s: %d descriptors (+%d preload sockets), VmRSS %d kB' % (label, len(own), preload, rss))

    # ---- main ---------------------------------------------------------------------
    def execute(self):
        exe = os.path.join(self.build, 'daemon', 'quillbeamd')
        rec_exe = os.path.join(self.build, 'recorder', 'quillbeam_record')
        for p in (exe, rec_exe):
            if not os.access(p, os.X_OK):
                say('loadtest: %s not built' % p)
                return 2
        self.set_up_devices()
        self.listen_start = listen_counters()
        self.daemon = Daemon(self.sim, exe, self.workdir, self.args.wrap.split() if self.args.wrap else ())
        if not self.daemon.wait_output('Re-ordered Multiple Quillbeams:', 60):
            say('loadtest: the daemon did not start:\n' + self.daemon.output())
            return 2
        connect(30).close()

        # Codes wait on every receiver from the start; the daemon reads none
        # before the first record client registers. The long-lived sockets
        # connect before that, so each of them must get every code; the
        # recorders register themselves as they connect, a little later.
        presser = threading.Thread(target=self.presser, daemon=True)
        presser.start()
        self.listeners = [Listener('LOADL%d' % i) for i in range(self.mode['listeners'])]
        self.listeners.append(Listener('UNREG', register=False))   # gets codes all the same
        deadline = time.monotonic() + 30
        while (time.monotonic() < deadline and
               self.daemon.output().count('New connection') < 1 + len(self.listeners)):
            time.sleep(0.05)
        for listener in self.listeners:
            listener.start()
        self.recorders = [Recorder(rec_exe, self.workdir, ['-d'], 'rec-display'),
                          Recorder(rec_exe, self.workdir, ['-d'], 'rec-display-killed'),
                          Recorder(rec_exe, self.workdir, ['LOADBTN'], 'rec-button')]
        while time.monotonic() < deadline and not all(
                'Connected.' in r.output() for r in self.recorders):
            time.sleep(0.05)

        try:
            # One recorder is killed in the middle of the warm-up round.
            threading.Timer(self.rng.uniform(1, 5), self.recorders[1].kill).start()
            self.round(1)
            self.checkpoint('after warm-up round')
            for n in range(2, self.mode['rounds'] + 1):
                if self.time_left() < 40:
                    self.notes.append('time limit: stopped before round %d' % n)
                    break
                self.round(n)
            self.checkpoint('after last round')

            # Still answering: a fresh line reaches its device.
            cid = self.cid()
            durations = line_durations(cid, 1, 3)
            self.expect(cid, 1, '-e1', durations)
            before = len(self.sim.journal.select(event='transmit'))
            s = connect(10)
            s.sendall(('quillbeam_send -e1 -r %s' % pronto(durations)).encode() + b'\0')
            s.shutdown(socket.SHUT_WR)
            drain(s, 10.0)
            s.close()
            answered = False
            end = time.monotonic() + 15
            while time.monotonic() < end and not answered:
                answered = any(e['durations'][:3] == durations[:3] for e in
                               self.sim.journal.select(event='transmit')[before:])
                time.sleep(0.1)
            self.answered = answered
        except DaemonGone as gone:
            self.failures.append(str(gone))
        finally:
            self.stop_pressing.set()
            presser.join(5)
            # Let the daemon read every code still waiting on a receiver.
            end = time.monotonic() + 20
            while time.monotonic() < end and any(d.attached and not d.gone and d.pending_ir()
                                                  for d in self.devs):
                time.sleep(0.1)
            time.sleep(1.0)
            for listener in self.listeners:
                listener.finish()
            for r in self.recorders:
                r.finish()
            self.listen_end = listen_counters()
            self.alive_at_end = self.daemon.proc.poll() is None
            self.status = self.daemon.stop()
        return 0

    # ---- checks -------------------------------------------------------------------------
    def evaluate(self):
        j = self.sim.journal
        figures = []

        # Codes: the order in which the daemon read them is the order of the
        # broadcast (one code per receive packet).
        reads = [e for e in j.select(event='read', ep=0x83) if e.get('len')]
        order, unknown_reads = [], 0
        for e in reads:
            key = e['data']
            if key in self.presses:
                order.append(self.presses[key])
            else:
                unknown_reads += 1
        texts = {}
        for pos, (k, dev) in enumerate(order):
            texts[received_text(code_durations(k, self.index[dev]), self.period)] = pos
        total = len(order)

        def sequence_faults(codes, from_start, to_end):
            """Codes that are no known text, gaps between consecutive ones,
            and codes missing before the first or after the last one."""
            foreign = sum(1 for c in codes if c not in texts)
            idx = [texts[c] for c in codes if c in texts]
            gaps = sum(1 for a, b in zip(idx, idx[1:]) if b != a + 1)
            missing = 0
            if from_start:
                missing += idx[0] if idx else total
            if to_end and idx:
                missing += total - 1 - idx[-1]
            return foreign, gaps, missing

        live_faults = 0
        for listener in self.listeners:
            f, g, m = sequence_faults(listener.codes, True, True)
            if f or g or m or len(listener.codes) != total:
                live_faults += 1
                self.failures.append('record client %s: %d codes of %d, %d foreign, %d gaps, %d missing'
                                     % (listener.name, len(listener.codes), total, f, g, m))
            if listener.closed_by_daemon:
                self.failures.append('record client %s was closed by the daemon' % listener.name)
        rec_lines = []
        for r in self.recorders:
            codes = r.codes()
            f, g, m = sequence_faults(codes, False, not r.killed)
            rec_lines.append('%s %d' % (r.name, len(codes)))
            if f or g or m or not codes:
                live_faults += 0 if r.killed else 1
                self.failures.append('%s: %d codes of %d, %d foreign, %d gaps, %d missing at the end'
                                     % (r.name, len(codes), total, f, g, m))
            if not r.killed and 'Connection to quillbeamd closed' in r.output():
                self.failures.append('%s was closed by the daemon' % r.name)
        button = os.path.join(self.workdir, 'LOADBTN')
        if total and os.path.exists(button):
            with open(button, 'rb') as fh:
                last_saved = fh.read()
            self.check(texts.get(last_saved) == total - 1,
                       'rec-button: file LOADBTN does not hold the last code')
        elif total:
            self.failures.append('rec-button: no file LOADBTN')

        short_faults = 0
        short = [r for r in self.results if r.get('kind', '').startswith('record_')]
        short_codes = 0
        for r in short:
            if 'codes' not in r:
                continue
            short_codes += len(r['codes'])
            f, g, _ = sequence_faults(r['codes'], False, False)
            if f or g:
                short_faults += 1
                self.failures.append('short record client %d (%s): %d codes, %d foreign, %d gaps'
                                     % (r['cid'], r['kind'], len(r['codes']), f, g))
            if r.get('closed_by_daemon') and r.get('acked'):
                self.failures.append('short record client %d (port %d) was closed by the daemon'
                                     % (r['cid'], r['port']))

        # Send lines: every expected packet once, nothing else, in order.
        tx = j.select(event='transmit')
        incomplete = len(j.select(event='transmit_incomplete'))
        # Lines of a client whose bytes the daemon's host never took (its
        # connection not accepted in time) may or may not run.
        unconfirmed = {r['cid'] for r in self.results if r['kind'] == 'send' and not r.get('acked')}
        want, maybe = {}, {}
        for cid, seq, dev, word, durations in self.expected:
            (maybe if cid in unconfirmed else want)[(cid, seq, dev)] = (word, durations)
        seen = {}
        extra, corrupt, disorder = 0, 0, 0
        last_seq = {}
        for e in tx:
            d = e['durations']
            key = (d[1], d[2], e['dev']) if len(d) >= 4 and d[0] == TAG_LINE else None
            if key is None or (key not in want and key not in maybe):
                extra += 1
                continue
            seen[key] = seen.get(key, 0) + 1
            if (e['emitters'], d) != want.get(key, maybe.get(key)):
                corrupt += 1
            if last_seq.get((key[0], key[2]), 0) >= key[1]:
                disorder += 1
            last_seq[(key[0], key[2])] = key[1]
        lost = sum(1 for k in want if k not in seen)
        dup = sum(n - 1 for n in seen.values() if n > 1)
        for name, n in (('packets lost', lost), ('packets extra', extra), ('packets duplicated', dup),
                        ('packets spoiled', corrupt), ('packets out of order', disorder),
                        ('partial packets', incomplete)):
            self.check(n == 0, '%s: %d' % (name, n))
        if lost:
            ports = {r['cid']: (r['port'], r['style']) for r in self.results if r['kind'] == 'send'}
            missing = sorted(k for k in want if k not in seen)[:10]
            self.failures.append('first lost (client, seq, device, (port, style)): %s' % [
                m + (ports.get(m[0]),) for m in missing])

        # Faults injected and the daemon's answers to them.
        overflows = (self.listen_end[0] - self.listen_start[0], self.listen_end[1] - self.listen_start[1])
        unaccepted = sum(1 for r in self.results if r.get('acked') is False)
        kinds = {}
        for r in self.results:
            kinds[r['kind']] = kinds.get(r['kind'], 0) + 1
        errors = [r for r in self.results if 'error' in r]
        for r in errors[:10]:
            self.failures.append('client %s failed: %s' % (r['kind'], r['error']))
        oversized = [r for r in self.results if r['kind'] == 'oversized' and 'error' not in r]
        not_closed = sum(1 for r in oversized if not r.get('closed_by_daemon'))
        self.check(not_closed == 0, 'oversized clients not closed by the daemon: %d of %d'
                   % (not_closed, len(oversized)))
        unfinished_closed = sum(1 for r in self.results
                                if r['kind'] == 'unfinished' and r.get('closed_by_daemon'))
        self.check(unfinished_closed == 0, 'unfinished clients closed by the daemon: %d'
                   % unfinished_closed)
        skipped = sum(1 for r in self.results if r.get('skipped'))
        if skipped:
            self.notes.append('%d clients skipped at the time limit' % skipped)

        unplugs = {dev: len(j.select(event='unplug', dev=dev)) for dev in PLUGGED}
        attaches = {dev: len(j.select(event='attach', dev=dev)) for dev in PLUGGED}
        claims = {dev: len(j.select(event='claim', dev=dev)) for dev in PLUGGED}

        # The daemon itself.
        self.check(self.alive_at_end, 'the daemon was not running at the end')
        self.check(getattr(self, 'answered', False), 'the daemon did not answer a line at the end')
        self.check(unknown_reads == 0, 'receive packets not pressed by this run: %d' % unknown_reads)
        # -1 in the figures: the daemon died before the first checkpoint.
        fd0 = fd1 = u0 = u1 = rss0 = rss1 = growth = -1
        if self.checkpoints:
            (_, fd0, rss0, t0, u0), (_, fd1, rss1, t1, u1) = self.checkpoints[0], self.checkpoints[-1]
            if not self.check(fd1 == fd0, 'descriptors %d after warm-up, %d at the end' % (fd0, fd1)):
                self.failures.append('after warm-up: ' + '; '.join(t0))
                self.failures.append('at the end: ' + '; '.join(t1))
            growth = rss1 - rss0
            if self.memory_tool:
                self.notes.append('VmRSS not judged: the daemon runs under valgrind or ASan')
            else:
                self.check(growth <= self.args.rss_slack_kb,
                           'VmRSS grew by %d kB (allowed %d kB)' % (growth, self.args.rss_slack_kb))
        exp_lines = len({(c, s) for c, s, _, _, _ in self.expected})
        conns = self.daemon.output().count('New connection from')

        figures += [
            ('clients (churn)', '%d: %s' % (len(self.results), ', '.join(
                '%s %d' % (k, kinds[k]) for k in sorted(kinds)))),
            ('connections accepted', conns),
            ('listen queue overflows / drops (kernel)', '%d / %d' % overflows),
            ('clients whose bytes the daemon never took within 10 s', '%d (%d send lines excused)'
             % (unaccepted, len({(c, s) for c, s, _ in maybe}))),
            ('valid send lines', '%d, %d packets expected, %d transmit packets seen'
             % (exp_lines, len(want), len(tx))),
            ('lost / extra / duplicated / spoiled / out of order / partial', '%d / %d / %d / %d / %d / %d'
             % (lost, extra, dup, corrupt, disorder, incomplete)),
            ('codes pressed / read by the daemon', '%d / %d' % (self.press_count, total)),
            ('long-lived record clients', '%d sockets + %d quillbeam_record (%s)' % (
                len(self.listeners), len(self.recorders), ', '.join(rec_lines))),
            ('long-lived clients with a missing, extra or out-of-order code', live_faults),
            ('short record clients', '%d (%d died with a reset), %d codes, %d with a fault' % (
                len(short), kinds.get('record_dies', 0), short_codes, short_faults)),
            ('oversized clients closed by the daemon', '%d of %d' % (
                len(oversized) - not_closed, len(oversized))),
            ('unplugs / attaches / daemon claims', ', '.join(
                '%s %d/%d/%d' % (d, unplugs[d], attaches[d], claims[d]) for d in PLUGGED)),
            ('client errors', len(errors)),
            ('descriptors warm-up -> end', '%d -> %d' % (fd0, fd1)),
            ('unix sockets of the emulator preload warm-up -> end', '%d -> %d' % (u0, u1)),
            ('VmRSS kB warm-up -> end', '%d -> %d (%+d); after each round: %s' % (
                rss0, rss1, growth, ' '.join(str(r) for r in self.rss_series))),
            ('daemon alive and answering at the end', 'yes' if self.alive_at_end and
             getattr(self, 'answered', False) else 'NO'),
        ]
        return figures


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    ap.add_argument('build', nargs='?', default=os.path.join(os.path.dirname(HERE), 'build'),
                    help='build directory with daemon/quillbeamd and recorder/quillbeam_record')
    ap.add_argument('--short', action='store_true', help='the 1-2 minute form (CI)')
    ap.add_argument('--seed', type=int, default=None, help='random seed (default: from the time)')
    ap.add_argument('--rounds', type=int, default=0, help='override the number of rounds')
    ap.add_argument('--clients', type=int, default=0, help='override clients per round')
    ap.add_argument('--rss-slack-kb', type=int, default=256,
                    help='VmRSS growth allowed between warm-up and end (default 256)')
    ap.add_argument('--wrap', default='', help='command prefix for the daemon, e.g. "valgrind -q"')
    ap.add_argument('--keep', action='store_true', help='keep the work directory')
    ap.add_argument('--no-netns', action='store_true', help='do not enter a network namespace')
    args = ap.parse_args()
    if not args.no_netns:
        reexec_in_netns()
    if args.seed is None:
        args.seed = int(time.time()) % 100000
    build = os.path.abspath(args.build)
    say('loadtest: %s form, seed %d, build %s%s' % (
        'short' if args.short else 'full', args.seed, build,
        ', own network namespace' if os.environ.get('QB_LOADTEST_NETNS') == '1' else ''))
    t0 = time.monotonic()
    run = Run(args, build)
    try:
        if run.execute() == 2:
            return 2
        figures = run.evaluate()
    finally:
        run.sim.close()
        if not args.keep:
            shutil.rmtree(run.workdir, True)
        else:
            say('work directory kept: %s' % run.workdir)
    say('')
    say('Load and fault run (%.0f s, seed %d):' % (time.monotonic() - t0, args.seed))
    for name, value in figures:
        say('  %-66s %s' % (name + ':', value))
    for note in run.notes:
        say('  note: ' + note)
    for f in run.failures:
        say('  FAILED: ' + f)
    say('loadtest: %s' % ('FAILED' if run.failures else 'passed'))
    return 1 if run.failures else 0


if __name__ == '__main__':
    sys.exit(main())
