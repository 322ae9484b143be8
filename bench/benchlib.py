"""benchlib.py -- shared pieces of the Python benchmarks in bench/: a private
network namespace, the daemon under software Quillbeams, lircd with its file
driver on a FIFO, the load-generating client process, and percentiles."""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, 'tools', 'qbsim'))

DAEMON_PORT = 65123
LIRCD_PORT = 8765
PYTHON = '/usr/bin/python3'     # the interpreter with the GI bindings


def build_dir(arg=None):
    """The build tree to run: --build, else QB_BUILD_DIR, else build/."""
    return arg or os.environ.get('QB_BUILD_DIR') or os.path.join(REPO, 'build')


def enter_private_netns():
    """Re-runs this script inside its own network namespace (loopback only),
    so that its port 65123 meets nobody else's. Returns in the child only."""
    if os.environ.get('QB_BENCH_NETNS') == '1':
        subprocess.run(['ip', 'link', 'set', 'lo', 'up'], check=True)
        return
    if shutil.which('unshare') is None or shutil.which('ip') is None:
        sys.exit('needs unshare(1) and ip(8) (util-linux, iproute2)')
    env = dict(os.environ, QB_BENCH_NETNS='1')
    argv = ['unshare', '-n', PYTHON] + [os.path.abspath(sys.argv[0])] + sys.argv[1:]
    os.execvpe('unshare', argv, env)


def percentile(values, p):
    """The p-th percentile (0..100) by the nearest-rank method; None if empty."""
    if not values:
        return None
    v = sorted(values)
    k = max(0, min(len(v) - 1, int(-(-p * len(v) // 100)) - 1))
    return v[k]


def summary(values):
    """n, p50, p99, max of a list of numbers (None where empty)."""
    return {'n': len(values), 'p50': percentile(values, 50), 'p99': percentile(values, 99),
            'max': max(values) if values else None}


def machine_note():
    """One line: cores, CPU model, load averages at this moment."""
    model = '?'
    try:
        with open('/proc/cpuinfo') as f:
            for line in f:
                if line.startswith('model name'):
                    model = line.split(':', 1)[1].strip()
                    break
    except OSError:
        pass
    la = os.getloadavg()
    return 'nproc %d, CPU %s, load average %.2f %.2f %.2f' % (os.cpu_count(), model, *la)


def wait_port(port, timeout=20.0, host='127.0.0.1'):
    """Waits until a TCP connection to the port succeeds; False on time-out."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection((host, port), timeout=0.5).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


class Proc:
    """A child process whose stdout goes to a log file; stopped by its pid."""

    def __init__(self, argv, log_path, env=None, cwd=None):
        self.argv = argv
        self.log_path = log_path
        self.log = open(log_path, 'wb')
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=subprocess.STDOUT, env=env, cwd=cwd)

    @property
    def pid(self):
        return self.proc.pid

    def output(self):
        with open(self.log_path, 'rb') as f:
            return f.read().decode('utf-8', 'replace')

    def wait_output(self, text, timeout=20.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.output():
                return True
            if self.proc.poll() is not None:
                return False
            time.sleep(0.05)
        return False

    def cpu_seconds(self):
        """User + system CPU time of the process so far (/proc/PID/stat)."""
        with open('/proc/%d/stat' % self.proc.pid) as f:
            fields = f.read().rsplit(')', 1)[1].split()
        ticks = os.sysconf('SC_CLK_TCK')
        return (int(fields[11]) + int(fields[12])) / ticks

    def stop(self, timeout=5.0):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        return self.proc.returncode


def start_daemon(sim, build, workdir, flag='-d', stamps=None, env=None):
    """quillbeamd under the sim's devices, its output in workdir/daemon.log;
    with `stamps` (a file path) its libusb calls are stamped there (see
    stamp_preload.c). Returns once it accepts TCP connections."""
    exe = os.path.join(build, 'daemon', 'quillbeamd')
    if not os.access(exe, os.X_OK):
        sys.exit('%s not built' % exe)
    base = dict(os.environ, **(env or {}))
    if stamps:
        lib = os.path.join(build, 'bench', 'libqbstamp.so')
        if not os.access(lib, os.R_OK):
            sys.exit('%s not built' % lib)
        base['LD_PRELOAD'] = lib
        base['QB_STAMP_FILE'] = stamps
    d = Proc([exe, flag], os.path.join(workdir, 'daemon.log'), env=sim.env(base), cwd=workdir)
    if not wait_port(DAEMON_PORT):
        d.stop()
        sys.exit('quillbeamd did not start:\n' + d.output())
    return d


STAMP_KINDS = {1: 'write', 2: 'read', 3: 'find_busses', 4: 'find_devices', 5: 'fifo_write'}


def read_stamps(path):
    """The records of a stamp file: dicts with start, end (ns), kind, ep,
    result, size, data (bytes). Raises if the file overflowed."""
    import struct
    with open(path, 'rb') as f:
        blob = f.read()
    count = struct.unpack_from('<Q', blob, 0)[0]
    size = struct.calcsize('<qqiiii16s')
    cap = (len(blob) - 64) // size
    if count > cap:
        raise RuntimeError('stamp file full: %d calls, room for %d' % (count, cap))
    out = []
    for k in range(count):
        start, end, kind, ep, result, n, data = struct.unpack_from('<qqiiii16s', blob, 64 + k * size)
        out.append({'start': start, 'end': end, 'kind': STAMP_KINDS.get(kind, kind), 'ep': ep,
                    'result': result, 'size': n, 'data': data})
    return out


# ---------------------------------------------------------------------------
# lircd with the file driver writing into a FIFO that a thread reads

LIRC_KEYS = 64          # keys k0..k63; key k's space says which send it was
LIRC_SPACE_BASE = 1000  # microseconds: key k has the raw code 421, 1000 + k, 421


def lircd_config():
    keys = ''.join('    name k%d\n      421 %d 421\n' % (k, LIRC_SPACE_BASE + k)
                   for k in range(LIRC_KEYS))
    return ('begin remote\n  name bench\n  flags RAW_CODES\n  eps 30\n  aeps 100\n'
            '  frequency 38000\n  gap 100\n  begin raw_codes\n' + keys +
            '  end raw_codes\nend remote\n')


class Lircd:
    """lircd -n with the file driver on a FIFO and a TCP listener on
    127.0.0.1:LIRCD_PORT. A reader thread timestamps what the driver writes:
    `writes` holds (t_ns of the read that brought its first line, key) per
    signal sent."""

    def __init__(self, workdir, stamp_lib=None):
        exe = shutil.which('lircd')
        if exe is None:
            sys.exit('lircd not installed (apt-get install lirc)')
        self.dir = os.path.join(workdir, 'lirc')
        os.makedirs(self.dir, exist_ok=True)
        conf = os.path.join(self.dir, 'lircd.conf')
        with open(conf, 'w') as f:
            f.write(lircd_config())
        self.fifo = os.path.join(self.dir, 'tx.fifo')
        if not os.path.exists(self.fifo):
            os.mkfifo(self.fifo)
        # Read and write: the reader never sees end-of-file between opens.
        self.fd = os.open(self.fifo, os.O_RDWR)
        self.writes = []
        self.bad_lines = 0
        self.stopping = False
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        env = None
        self.stamps = None
        if stamp_lib:
            self.stamps = os.path.join(self.dir, 'stamps.bin')
            env = dict(os.environ, LD_PRELOAD=stamp_lib, QB_STAMP_FILE=self.stamps, QB_STAMP_FIFO='1')
        self.proc = Proc([exe, '-n', '--driver=file', '--device=' + self.fifo,
                          '--output=' + os.path.join(self.dir, 'lircd.sock'),
                          '--pidfile=' + os.path.join(self.dir, 'lircd.pid'),
                          '--logfile=' + os.path.join(self.dir, 'lircd.log'),
                          '--listen=127.0.0.1:%d' % LIRCD_PORT, conf],
                         os.path.join(self.dir, 'stdout.log'), env=env)
        if not wait_port(LIRCD_PORT):
            self.stop()
            sys.exit('lircd did not start:\n' + self.proc.output())

    def _read(self):
        pending = b''
        lines = []      # (t_ns, text) of complete lines not yet grouped
        while True:
            try:
                data = os.read(self.fd, 65536)
            except OSError:
                return
            t = time.monotonic_ns()
            if not data or self.stopping:
                return
            pending += data
            *done, pending = pending.split(b'\n')
            # A line's time is that of the read that brought its last byte;
            # the first line of a signal is written before the others.
            lines += [(t, ln.decode('ascii', 'replace')) for ln in done]
            # A signal is four lines: pulse, space (the key), pulse, gap.
            while len(lines) >= 4:
                group, lines = lines[:4], lines[4:]
                kinds = [g[1].split(' ')[0] for g in group]
                if kinds != ['pulse', 'space', 'pulse', 'space']:
                    self.bad_lines += 1
                    lines = group[1:] + lines   # resynchronise on the next line
                    continue
                key = int(group[1][1].split(' ')[1]) - LIRC_SPACE_BASE
                self.writes.append((group[0][0], key))

    @property
    def pid(self):
        return self.proc.pid

    def driver_writes(self):
        """(t_ns at entry of the driver's first write() of a signal, key) per
        signal, from the stamp file; [] without one."""
        if not self.stamps:
            return []
        st = [s for s in read_stamps(self.stamps) if s['kind'] == 'fifo_write']
        out, k = [], 0
        while k + 1 < len(st):
            first, second = st[k]['data'], st[k + 1]['data']
            if first.startswith(b'pulse') and second.startswith(b'space'):
                out.append((st[k]['start'], int(second.split(b' ')[1].split(b'\n')[0]) - LIRC_SPACE_BASE))
                k += 4
            else:
                k += 1
        return out

    def stop(self):
        self.stopping = True
        rc = self.proc.stop()
        try:
            os.write(self.fd, b'\n')    # wake the reader
        except OSError:
            pass
        self.reader.join(2)
        os.close(self.fd)
        return rc


# ---------------------------------------------------------------------------
# the load generator: bench/loadclients.py in its own process, so that its
# timing does not share an interpreter lock with the software devices

class Load:
    """Runs loadclients.py with a spec; ready() once every client is
    connected, go() starts the sends, results() waits for the end and gives
    its JSON (sends: [[client, id, t_ns], ...])."""

    def __init__(self, spec):
        self.proc = subprocess.Popen([PYTHON, os.path.join(HERE, 'loadclients.py'), json.dumps(spec)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ready(self, timeout=120.0):
        line = self._line(timeout)
        if line.strip() != 'READY':
            raise RuntimeError('load generator: %r' % line)

    def go(self):
        self.proc.stdin.write('GO\n')
        self.proc.stdin.flush()

    def results(self, timeout=600.0):
        line = self._line(timeout)
        self.proc.wait(10)
        return json.loads(line)

    def _line(self, timeout):
        out = []
        t = threading.Thread(target=lambda: out.append(self.proc.stdout.readline()), daemon=True)
        t.start()
        t.join(timeout)
        if not out:
            self.proc.kill()
            raise RuntimeError('load generator silent for %.0f s' % timeout)
        return out[0]

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
