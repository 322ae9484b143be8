"""Helpers for the end-to-end tests: the real programs, built in QB_BUILD_DIR,
run unmodified on the real libusb 0.1 under software devices (tools/qbsim).

    def test_x(sim, workdir):
        sim.add_quillbeam(1, 2, emitters=4)
        with Program(sim, [QUILLBEAMD()], cwd=workdir) as d:
            d.wait_for('Found 1 Quillbeam(s):')
            with Client() as c:
                c.send_line('quillbeam_send -e1 code.txt')
            sim.journal.wait_for(event='transmit', dev='1/2')

Tests that start quillbeamd listen on TCP port 65123: register their file in
tests/e2e/CMakeLists.txt with `qb_e2e_test(name file.py RESOURCE_LOCK port65123)`
so that ctest never runs two of them at once.  Run with /usr/bin/python3
(the GI bindings); only one Sim may exist at a time in a process.
"""
import os
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, 'tools', 'qbsim'))

from qbsim import Sim  # noqa: E402

BUILD_DIR = os.environ.get('QB_BUILD_DIR', os.path.join(REPO, 'build'))
PORT = 65123


def binary(rel):
    """Path of a built program inside QB_BUILD_DIR; fails the test if missing."""
    path = os.path.join(BUILD_DIR, rel)
    if not os.access(path, os.X_OK):
        pytest.fail('%s not built (QB_BUILD_DIR=%s)' % (rel, BUILD_DIR))
    return path


def QUILLBEAMD():
    return binary('daemon/quillbeamd')


def QUILLBEAM_RECORD():
    return binary('recorder/quillbeam_record')


def QBPROBE():
    return binary('tests/e2e/qbprobe')


@pytest.fixture
def sim(tmp_path):
    """A fresh emulated USB world (no devices yet), closed after the test,
    after any Program still running on it has been stopped.  Its journal is
    also written to tmp_path/journal.jsonl."""
    s = Sim(journal_path=str(tmp_path / 'journal.jsonl'))
    s.programs = []             # Programs started on it; stopped before it closes
    try:
        yield s
    finally:
        for p in s.programs:    # a program left running would hang once the
            p.stop(timeout=2)   # device sockets close
        s.close()


@pytest.fixture
def workdir(tmp_path):
    """An empty directory to run a program in (the recorder writes files there)."""
    d = tmp_path / 'work'
    d.mkdir()
    return str(d)


class Program:
    """A program running under the software devices.  Its stdout and stderr are
    collected by background threads; stdin is a pipe.  Use as a context
    manager (stopped on exit) or call stop()."""

    def __init__(self, sim, argv, cwd=None, env=None):
        self.argv = [str(a) for a in argv]
        self._out, self._err = [], []
        self._cond = threading.Condition()
        self._eof = 0
        self.proc = subprocess.Popen(self.argv, cwd=cwd, env=sim.env(env),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self._threads = [threading.Thread(target=self._pump, args=(f, buf), daemon=True)
                         for f, buf in ((self.proc.stdout, self._out),
                                        (self.proc.stderr, self._err))]
        for t in self._threads:
            t.start()
        if hasattr(sim, 'programs'):
            sim.programs.append(self)

    def _pump(self, f, buf):
        while True:
            chunk = f.read1(4096)
            with self._cond:
                if not chunk:
                    self._eof += 1
                    self._cond.notify_all()
                    return
                buf.append(chunk)
                self._cond.notify_all()

    @property
    def output(self):
        """Everything the program wrote to stdout so far (text)."""
        with self._cond:
            return b''.join(self._out).decode('utf-8', 'replace')

    @property
    def errors(self):
        """Everything the program wrote to stderr so far (text)."""
        with self._cond:
            return b''.join(self._err).decode('utf-8', 'replace')

    @property
    def returncode(self):
        return self.proc.poll()

    def wait_for(self, text, timeout=10.0, count=1):
        """Wait until stdout holds `text` at least `count` times; return the
        output.  Fails with the output so far on time-out or early exit."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                out = b''.join(self._out).decode('utf-8', 'replace')
                if out.count(text) >= count:
                    return out
                left = deadline - time.monotonic()
                if left <= 0 or self._eof >= 2:
                    why = 'time-out'
                    if self._eof >= 2:
                        try:
                            why = 'exit status %s' % self.proc.wait(2)
                        except subprocess.TimeoutExpired:
                            why = 'output closed'
                    pytest.fail('%s waiting for %r x%d in output of %s:\n%s\n[stderr]\n%s' %
                                (why, text, count, self.argv[0], out,
                                 b''.join(self._err).decode('utf-8', 'replace')))
                self._cond.wait(min(left, 0.2))

    def write_stdin(self, text):
        self.proc.stdin.write(text.encode() if isinstance(text, str) else text)
        self.proc.stdin.flush()

    def close_stdin(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass

    def wait(self, timeout=10.0):
        """Wait for the program to exit by itself; return its status."""
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            pytest.fail('%s did not exit within %.1f s:\n%s' %
                        (self.argv[0], timeout, self.output))
        for t in self._threads:
            t.join(5)
        return rc

    def stop(self, sig=signal.SIGTERM, timeout=5.0):
        """End the program (sig, then SIGKILL after timeout); return its status
        (negative signal number when a signal ended it)."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.close_stdin()
        for t in self._threads:
            t.join(5)
        return self.proc.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def run(sim, argv, timeout=30.0, input=None, cwd=None, env=None):
    """Run a program to its end under the software devices; CompletedProcess
    with text stdout/stderr."""
    return subprocess.run(argv, cwd=cwd, env=sim.env(env), input=input, text=True,
                          capture_output=True, timeout=timeout)


class Client:
    """A TCP client of the daemon on 127.0.0.1:65123."""

    def __init__(self, port=PORT, host='127.0.0.1', timeout=10.0):
        """Connects, retrying until `timeout` while the daemon starts up."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.sock = socket.create_connection((host, port), timeout=1.0)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        self.buf = b''

    def send(self, data):
        self.sock.sendall(data.encode() if isinstance(data, str) else data)

    def send_line(self, line):
        """One command line, NUL-terminated, as clients of the daemon send it."""
        self.send(line.encode() + b'\0')

    def recv_message(self, timeout=10.0):
        """The next NUL-terminated message, without its NUL (bytes)."""
        deadline = time.monotonic() + timeout
        while b'\0' not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError('no message; have %r' % self.buf)
            self.sock.settimeout(left)
            chunk = self.sock.recv(4096)
            if not chunk:
                raise ConnectionError('closed by peer; have %r' % self.buf)
            self.buf += chunk
        msg, self.buf = self.buf.split(b'\0', 1)
        return msg

    def recv_all(self, timeout=1.0):
        """Everything that arrives until the peer is quiet for `timeout` or closes."""
        self.sock.settimeout(timeout)
        try:
            while True:
                chunk = self.sock.recv(4096)
                if not chunk:
                    break
                self.buf += chunk
        except socket.timeout:
            pass
        data, self.buf = self.buf, b''
        return data

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
