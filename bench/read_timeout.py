#!/usr/bin/python3
"""read_timeout.py -- can a shorter receive read time-out in the daemon lose
received data? Experiments on Debian's real libusb 0.1 under software devices
whose receive packets complete a waiting read the moment they arrive
(timed_device.py). Loopback only, private network namespace, bounded.

    /usr/bin/python3 bench/read_timeout.py [--build DIR] [--study-build DIR]
                                           [--timeouts 5000,100,20] [--seconds 40]

1. Mechanism (qbprobe): a packet that arrives while a read is in flight, one
   that arrives at the moment libusb discards a timed-out read, and none.
2. The window: in idle reads, the time from libusb's last look for a
   completed read to its discard (a packet arriving then is caught by the
   discarded read), and how often it looks.
3. The daemon at a remote's pace: presses on a device while a record client
   listens, with the read time-out of a study build (--study-build, whose
   daemon reads QB_READ_TIMEOUT_MS); presses, codes delivered, packets lost."""
import argparse
import collections
import os
import random
import socket
import subprocess
import tempfile
import time

import benchlib
from benchlib import DAEMON_PORT, summary
from latency import REMOTE_CODE

PACKET = bytes([0x00, 0x06, 0x00, 0x06, 0x00, 0x1F, 0x10, 0x01, 0x00, 0x00, 0x24, 0x00])


def probe(args, sim, steps):
    exe = os.path.join(args.build, 'tests', 'e2e', 'qbprobe')
    r = subprocess.run([exe] + steps, env=sim.env(), capture_output=True, text=True, timeout=120)
    return [line for line in r.stdout.splitlines() if line.startswith('read ')]


def usbfs_steps(sim):
    """The device's journal as one line: usbfs requests (repeats counted) and
    transfers."""
    out = []
    for e in sim.journal.entries:
        if e['event'] == 'usbfs':
            name = e['request']
            if out and out[-1][0] == name:
                out[-1][1] += 1
            else:
                out.append([name, 1])
        elif e['event'] == 'read' and e.get('ep') == 0x83:
            out.append(['<packet %s%s>' % (e['len'], ' at discard' if e.get('at_discard') else ''), 1])
        elif e['event'] == 'read_timeout':
            out.append(['<discarded>', 1])
    return ' '.join(n if k == 1 else '%s x%d' % (n, k) for n, k in out
                    if n not in ('CONNECTINFO', 'USBIOCTL', 'CLAIMINTERFACE'))


def mechanism(args):
    from qbsim import Sim
    from timed_device import add_timed
    print('1. mechanism: usb_bulk_read(0x83, 64 bytes, 300 ms), then a second read', flush=True)
    cases = [('packet arrives 100 ms into the read', 'mid'),
             ('packet arrives at the discard', 'discard'),
             ('no packet', 'none')]
    for text, kind in cases:
        sim = Sim()
        try:
            qb = add_timed(sim, 1, 2, trace=True)
            if kind == 'mid':
                qb.press(packets=[PACKET], delay=0.1)
            elif kind == 'discard':
                qb.arrive_at_discard.append(PACKET)
            reads = probe(args, sim, ['open', '1/2', 'claim', '0', 'read', '83', '64', '300',
                                      'read', '83', '64', '300'])
            print('  %s:' % text)
            for r in reads:
                print('    ' + r)
            print('    device handed over %d packet(s); libusb did: %s' % (qb.delivered, usbfs_steps(sim)))
        finally:
            sim.close()


def window(args, timeout_ms=50, reads=40):
    """Idle reads: time from the last REAPURBNDELAY to DISCARDURB, and the
    period between REAPURBNDELAYs."""
    from qbsim import Sim
    from timed_device import add_timed
    sim = Sim()
    try:
        add_timed(sim, 1, 2, trace=True)
        probe(args, sim, ['open', '1/2', 'claim', '0', 'read', '83', '64', str(timeout_ms), str(reads)])
        last_reap, windows, periods = None, [], []
        for e in sim.journal.select(event='usbfs'):
            if e['request'] == 'REAPURBNDELAY':
                if last_reap is not None:
                    periods.append((e['t_ns'] - last_reap) / 1e6)
                last_reap = e['t_ns']
            elif e['request'] == 'DISCARDURB' and last_reap is not None:
                windows.append((e['t_ns'] - last_reap) / 1e6)
                last_reap = None
            elif e['request'] == 'SUBMITURB':
                last_reap = None
        return summary(windows), summary(periods)
    finally:
        sim.close()


def daemon_at_remote_pace(args, timeout_ms, seconds, devices=2):
    """Presses on the first of `devices` timed devices at random moments, a
    record client listening; returns counts and the delivery times."""
    from qbsim import Sim
    from timed_device import add_timed
    sim = Sim()
    workdir = tempfile.mkdtemp(prefix='qb-readtimeout-')
    devs = [add_timed(sim, 1, 2 + k) for k in reversed(range(devices))][::-1]
    d = benchlib.start_daemon(sim, args.study_build, workdir, env={'QB_READ_TIMEOUT_MS': str(timeout_ms)})
    try:
        c = socket.create_connection(('127.0.0.1', DAEMON_PORT))
        c.sendall(b'quillbeam_record bench \0')
        time.sleep(1.0)
        rng = random.Random(timeout_ms)
        end = time.monotonic() + seconds
        presses, buf, codes = [], b'', []
        c.settimeout(0.05)
        next_press = time.monotonic() + rng.uniform(0.2, 0.6)
        while time.monotonic() < end or (time.monotonic() < end + 12 and len(codes) < len(presses)):
            if time.monotonic() >= next_press and time.monotonic() < end:
                presses.append(time.monotonic_ns())
                # A remote sends its code over about 70 ms: five packets 14 ms apart.
                devs[0].press(pronto=REMOTE_CODE, spacing=0.014)
                next_press = time.monotonic() + rng.uniform(0.2, 0.6)
            try:
                data = c.recv(65536)
            except socket.timeout:
                continue
            if not data:
                break
            t = time.monotonic_ns()
            buf += data
            *done, buf = buf.split(b'\0')
            codes += [(t, x) for x in done]
        c.close()
        texts = collections.Counter(x for _, x in codes)
        good = texts.most_common(1)[0][1] if texts else 0
        caught = sum(len(q.caught) for q in devs)
        pending = sum(q.pending_ir() for q in devs)
        return {'timeout_ms': timeout_ms, 'presses': len(presses), 'codes': len(codes),
                'good_codes': good, 'packets_lost': caught, 'packets_left': pending,
                'cpu': d.cpu_seconds()}
    finally:
        d.stop()
        sim.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    ap.add_argument('--build', default=None, help='build tree with tests/e2e/qbprobe (default QB_BUILD_DIR or build/)')
    ap.add_argument('--study-build', default=None,
                    help='build tree whose quillbeamd takes QB_READ_TIMEOUT_MS (for part 3)')
    ap.add_argument('--timeouts', default='5000,100,20', help='read time-outs for part 3, ms')
    ap.add_argument('--seconds', type=float, default=40.0, help='seconds of presses per time-out')
    args = ap.parse_args()
    args.build = os.path.abspath(benchlib.build_dir(args.build))
    benchlib.enter_private_netns()
    print(benchlib.machine_note(), flush=True)
    mechanism(args)
    w, p = window(args)
    print('2. idle reads of 50 ms: last look -> discard: p50 %.3f p99 %.3f max %.3f ms (n %d); '
          'looks every p50 %.3f p99 %.3f ms' % (w['p50'], w['p99'], w['max'], w['n'], p['p50'], p['p99']),
          flush=True)
    if args.study_build:
        args.study_build = os.path.abspath(args.study_build)
        print('3. daemon, 2 devices, 1 record client, presses every 0.2-0.6 s on the first device')
        print('   %8s %8s %8s %8s %8s %8s' % ('timeout', 'presses', 'codes', 'good', 'lost', 'cpu s'))
        for t in [int(x) for x in args.timeouts.split(',')]:
            r = daemon_at_remote_pace(args, t, args.seconds)
            print('   %8d %8d %8d %8d %8d %8.2f' % (t, r['presses'], r['codes'], r['good_codes'],
                                                  r['packets_lost'], r['cpu']), flush=True)
    print(benchlib.machine_note(), flush=True)


if __name__ == '__main__':
    main()
