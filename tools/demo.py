#!/usr/bin/python3
"""A tour of the suite with no hardware: quillbeamd against two software
Quillbeams, a send line from a TCP client, and a code learned through the
daemon into a button file. Ends by itself and leaves no process behind.

usage: tools/demo.py [BUILD_DIR]      (default: build)
"""
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, 'qbsim'))
from qbsim import Sim  # noqa: E402

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, '..', 'build'))
DAEMON = os.path.join(BUILD, 'daemon', 'quillbeamd')
RECORD = os.path.join(BUILD, 'recorder', 'quillbeam_record')
EXAMPLE = ('quillbeam_send -b5 -r 0000 0074 0017 0000 0020 0020 0040 0040 0020 0021 0020 0020 '
           '0020 0021 0020 0020 0020 0021 003F 0021 0020 001F 0020 0021 0020 0020 0020')
REMOTE_CODE = ('0000 006D 0022 0000 0156 00AB 0016 0016 0016 0040 0016 0016 0016 0040 0016 0040 '
               '0016 0016 0016 0040 0016 0016 0016 0040 0016 0016 0016 0040 0016 0016 0016 0040 '
               '0016 0040 0016 0016 0016 05F7')


class Shown:
    """Copies a program's output to ours, each line marked with its name."""

    def __init__(self, name, proc):
        self.name, self.proc, self.text = name, proc, ''
        self.cond = threading.Condition()
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for raw in iter(self.proc.stdout.readline, b''):
            line = raw.decode('utf-8', 'replace')
            sys.stdout.write('  %-16s| %s' % (self.name, line if line.endswith('\n') else line + '\n'))
            sys.stdout.flush()
            with self.cond:
                self.text += line
                self.cond.notify_all()

    def wait_for(self, text, timeout=20):
        deadline = time.monotonic() + timeout
        with self.cond:
            while text not in self.text:
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None and text not in self.text:
                    raise SystemExit('demo: %s never printed %r' % (self.name, text))
                self.cond.wait(min(left, 0.2))


def step(text):
    print('\n== %s' % text, flush=True)


def main():
    for path in (DAEMON, RECORD):
        if not os.access(path, os.X_OK):
            raise SystemExit('demo: %s is not built' % path)
    sim = Sim()
    procs = []
    try:
        step('Two software Quillbeams: "Lounge" with 16 emitters, "Study" with 8')
        lounge = sim.add_quillbeam(1, 2, emitters=16, revision=1, pdata={'name': 'Lounge'})
        study = sim.add_quillbeam(1, 3, emitters=8, revision=1, pdata={'name': 'Study'})

        step('quillbeamd -v starts, probes the emitters and lists the devices')
        daemon = subprocess.Popen([DAEMON, '-v'], env=sim.env(), stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        procs.append(daemon)
        shown = Shown('quillbeamd', daemon)
        shown.wait_for('Re-ordered Multiple Quillbeams:')
        time.sleep(0.3)

        step('A TCP client sends the daemon\'s own usage example (emitters 1 and 3)')
        print('  client          | %s' % EXAMPLE, flush=True)
        deadline = time.monotonic() + 10
        while True:
            try:
                with socket.create_connection(('127.0.0.1', 65123), timeout=2) as c:
                    c.sendall(EXAMPLE.encode() + b'\0')
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
        sim.journal.wait_for(event='transmit', timeout=10)
        time.sleep(0.3)

        step('What the devices received on their transmit endpoint')
        for e in sim.journal.select(event='transmit'):
            print('  device %s: emitter word 0x%08X, carrier period %d ticks (%.1f kHz), %d durations: %s ...'
                  % (e['dev'], e['emitters'], e['period'], 48000.0 / e['period'], e['n'],
                     ' '.join('%04X' % d for d in e['durations'][:8])), flush=True)
        for d in (lounge, study):
            if not any(e['dev'] == d.id for e in sim.journal.select(event='transmit')):
                print('  device %s: nothing (no selected emitter in its range)' % d.id, flush=True)

        step('quillbeam_record -n TV_POWER learns a code through the daemon')
        work = tempfile.mkdtemp(prefix='quillbeam-demo.')
        rec = subprocess.Popen([RECORD, '-n', 'TV_POWER'], cwd=work, env=sim.env(),
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        procs.append(rec)
        rshown = Shown('quillbeam_record', rec)
        rshown.wait_for('Press <enter> to accept code')
        time.sleep(0.5)
        print('  (the remote control\'s button is pressed at the "Study" device)', flush=True)
        study.press(pronto=REMOTE_CODE)
        rshown.wait_for("(Press 'Enter' to write to 'TV_POWER')")
        rec.stdin.write(b'\n')
        rec.stdin.flush()
        rec.wait(10)
        print('  quillbeam_record exit status: %d' % rec.returncode, flush=True)

        step('The button file TV_POWER')
        with open(os.path.join(work, 'TV_POWER')) as f:
            print('  ' + f.read(), end='', flush=True)
        os.unlink(os.path.join(work, 'TV_POWER'))
        os.rmdir(work)
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        sim.close()
    step('Done: quillbeamd stopped, software devices removed')


if __name__ == '__main__':
    main()
