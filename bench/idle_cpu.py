#!/usr/bin/python3
"""idle_cpu.py -- CPU time of an idle quillbeamd over a fixed span, with two
software devices and 0 or 50 connected clients that send nothing. Private
network namespace, bounded.

    /usr/bin/python3 bench/idle_cpu.py [--build DIR] [--seconds 60] [--variant NAME=BUILD]

Per row: the daemon's user and system CPU seconds over the span (from
/proc/PID/stat), its hot-plug checks per second (from the libusb call stamps),
and the CPU that the software devices spent answering it (this process)."""
import argparse
import os
import socket
import tempfile
import time

import benchlib
from benchlib import DAEMON_PORT


def proc_times(pid):
    with open('/proc/%d/stat' % pid) as f:
        fields = f.read().rsplit(')', 1)[1].split()
    tick = os.sysconf('SC_CLK_TCK')
    return int(fields[11]) / tick, int(fields[12]) / tick


def idle_row(build, clients, seconds):
    from qbsim import Sim
    sim = Sim()
    sim.add_many([{'bus': 1, 'dev': 2, 'emitters': 4}, {'bus': 1, 'dev': 3, 'emitters': 4}])
    workdir = tempfile.mkdtemp(prefix='qb-idle-')
    stamps = os.path.join(workdir, 'stamps.bin')
    d = benchlib.start_daemon(sim, build, workdir, stamps=stamps)
    socks = []
    try:
        for _ in range(clients):
            socks.append(socket.create_connection(('127.0.0.1', DAEMON_PORT)))
            time.sleep(0.005)
        time.sleep(2.0)     # every client accepted
        u0, s0 = proc_times(d.pid)
        me0 = os.times()
        t0 = time.monotonic_ns()
        time.sleep(seconds)
        t1 = time.monotonic_ns()
        u1, s1 = proc_times(d.pid)
        me1 = os.times()
    finally:
        for s in socks:
            s.close()
        d.stop()
        sim.close()
    checks = sum(1 for s in benchlib.read_stamps(stamps)
                 if s['kind'] == 'find_busses' and t0 <= s['start'] < t1)
    span = (t1 - t0) / 1e9
    return {'clients': clients, 'seconds': span, 'user': u1 - u0, 'system': s1 - s0,
            'checks_per_s': checks / span,
            'emulator': (me1.user - me0.user) + (me1.system - me0.system)}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    ap.add_argument('--build', default=None, help='build tree (default QB_BUILD_DIR or build/)')
    ap.add_argument('--seconds', type=float, default=60.0, help='span per row (60)')
    ap.add_argument('--variant', action='append', default=[], metavar='NAME=BUILD',
                    help='also measure the daemon of another build tree')
    args = ap.parse_args()
    builds = [('quillbeamd', os.path.abspath(benchlib.build_dir(args.build)))]
    for v in args.variant:
        name, _, build = v.partition('=')
        builds.append(('quillbeamd[%s]' % name, os.path.abspath(build)))
    benchlib.enter_private_netns()
    print(benchlib.machine_note(), flush=True)
    print('%-22s %7s %8s %8s %8s %9s %10s %12s' % ('daemon', 'clients', 'span s', 'user s', 'sys s',
                                                  'CPU %', 'checks/s', 'emulator s'))
    for name, build in builds:
        for clients in (0, 50):
            r = idle_row(build, clients, args.seconds)
            print('%-22s %7d %8.1f %8.2f %8.2f %9.3f %10.1f %12.2f' % (
                name, clients, r['seconds'], r['user'], r['system'],
                100 * (r['user'] + r['system']) / r['seconds'], r['checks_per_s'], r['emulator']), flush=True)
    print(benchlib.machine_note(), flush=True)


if __name__ == '__main__':
    main()
