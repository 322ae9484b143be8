#!/usr/bin/python3
"""latency.py -- send latency of quillbeamd beside lircd in the same run, the
same with a record client connected, and code delivery to record clients.
Loopback only, inside a private network namespace; bounded; stops by itself.

    /usr/bin/python3 bench/latency.py [--build DIR] [--duration S] [--rate R] [--quick]

Send latency: from the client's CLOCK_MONOTONIC just before sendall to the
software device's first transmit chunk (journal t_first_ns), or for lircd to
the moment its file driver's output is read from a FIFO. Delivery: from the
moment a press's first receive packet is available to the moment a record
client has read the code's NUL."""
import argparse
import bisect
import json
import os
import random
import tempfile
import time

import benchlib
from benchlib import DAEMON_PORT, LIRCD_PORT, Load, Lircd, summary

# A 32-bit remote code as Pronto text: leader, 32 bits, stop burst (68
# durations); heard as 5 receive packets.
REMOTE_CODE = ('0000 006D 0022 0000 0156 00AB ' +
               ' '.join('0016 0041' if (0x20DF10EF >> i) & 1 else '0016 0016' for i in range(32)) +
               ' 0016 05F7')


# The row of the daemon whose transmit writes are taken at once (its latency
# is that to its usb_bulk_write call).
INSTANT = 'quillbeamd, instant device'


def ms(ns):
    return None if ns is None else ns / 1e6


def fmt(v, width=9):
    if v is None:
        return '-'.rjust(width)
    if v >= 100:
        return ('%.0f' % v).rjust(width)
    return ('%.3f' % v).rjust(width)


def new_sim(devices):
    from qbsim import Sim
    sim = Sim()
    entries = [{'bus': 1, 'dev': 2 + k, 'emitters': 4} for k in range(devices)]
    return sim, sim.add_many(entries)


def match(sends, arrivals, when=None):
    """Latencies (ns) of sends [(client, id, t_send)] against arrivals
    [(t, id)]: each send takes the earliest unused arrival of its id at or
    after it. Returns (latencies, unmatched count); `when`, a list, gets the
    send time of each latency."""
    by_id = {}
    for t, ident in sorted(arrivals):
        by_id.setdefault(ident, []).append(t)
    lat, lost = [], 0
    for _, ident, t_send in sorted(sends, key=lambda s: s[2]):
        ts = by_id.get(ident, [])
        while ts and ts[0] < t_send:
            ts.pop(0)
        if ts:
            lat.append(ts.pop(0) - t_send)
            if when is not None:
                when.append(t_send)
        else:
            lost += 1
    return lat, lost


def wait_until(cond, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(0.02)
    return cond()


def daemon_sends(args, workdir, clients, record_clients=0, devices=2, duration=None, rate=None,
                 build=None, instant=False):
    """Send latency of the daemon with `clients` senders (and record clients
    connected while the devices stay idle). With `instant`, its transmit
    writes are taken at once by the stamp library instead of the software
    device, and the latency is that to its usb_bulk_write call."""
    duration = duration or args.duration
    rate = rate or args.rate
    sim, devs = new_sim(devices)
    stamps = os.path.join(workdir, 'stamps.bin')
    d = benchlib.start_daemon(sim, build or args.build, workdir, stamps=stamps,
                              env={'QB_STAMP_INSTANT_EP': '2'} if instant else None)
    rec = load = None
    try:
        if record_clients:
            rec = Load({'proto': 'record', 'port': DAEMON_PORT, 'clients': record_clients,
                        'duration': duration + 120})
            rec.ready()
        load = Load({'proto': 'qb', 'port': DAEMON_PORT, 'clients': clients,
                     'interval': clients / rate, 'duration': duration, 'seed': clients})
        load.ready()
        if rec:
            rec.go()
            time.sleep(1.0)     # registered; the daemon now reads its devices
        load.go()
        res = load.results(timeout=duration + 120)
        sends = res['sends']
        first = devs[0].id

        def arrivals():
            return [(e['t_first_ns'], e['durations'][1]) for e in
                    sim.journal.select(event='transmit', dev=first) if len(e['durations']) > 1]
        # With a record client a pass may hold sends up to 5 s per device.
        if instant:
            time.sleep(0.5)
            lat, lost = [], 0
        else:
            wait_until(lambda: len(arrivals()) >= len(sends), 5.0 + 5.5 * devices * (1 if rec else 0) + 5)
            lat, lost = match(sends, arrivals())
        out = dict(summary([ms(x) for x in lat]), lost=lost, sends=len(sends), cpu=d.cpu_seconds(),
                   raw=[ms(x) for x in lat])
    finally:
        if rec:
            rec.kill()
        if load:
            load.kill()
        d.stop()
        sim.close()
    # The daemon's own share: send -> its usb_bulk_write call for the first
    # chunk; and what a hot-plug check (bus and device scan) costs.
    st = benchlib.read_stamps(stamps)
    calls = [(s['start'], int.from_bytes(s['data'][14:16], 'little')) for s in st
             if s['kind'] == 'write' and s['ep'] == 2 and s['size'] >= 16]
    when = []
    own, own_lost = match(sends, calls, when)
    out['own'] = dict(summary([ms(x) for x in own]), raw=[ms(x) for x in own])
    if instant:
        out.update(summary([ms(x) for x in own]), lost=own_lost, raw=[ms(x) for x in own])
    # What the software device costs the daemon per transmit write, and the
    # own share of the sends that did not wait behind other USB work of the
    # daemon (an earlier line's write, or a hot-plug scan) between their
    # arrival and their own write.
    writes = [s for s in st if s['kind'] == 'write' and s['ep'] == 2]
    out['write_call'] = dict(summary([ms(s['end'] - s['start']) for s in writes]),
                             raw=[ms(s['end'] - s['start']) for s in writes])
    usb = sorted((s['start'], s['end']) for s in st
                 if s['kind'] in ('write', 'find_busses', 'find_devices'))
    starts = [a for a, _ in usb]
    free = []
    for t, x in zip(when, own):
        k = bisect.bisect_left(starts, t + x) - 1   # the last call begun before its own write
        if k < 0 or usb[k][1] <= t:
            free.append(ms(x))
    out['own_free'] = dict(summary(free), raw=free)
    t_first = sends[0][2] if sends else 0
    scans = [s for s in st if s['kind'] in ('find_busses', 'find_devices') and s['start'] >= t_first]
    pairs = [(a['start'], b['end']) for a, b in zip(scans, scans[1:])
             if a['kind'] == 'find_busses' and b['kind'] == 'find_devices']
    out['hotplug'] = dict(summary([ms(e - s) for s, e in pairs]), raw=[ms(e - s) for s, e in pairs])
    return out


def lircd_sends(args, workdir, clients, duration=None):
    duration = duration or args.duration
    lirc = Lircd(workdir, stamp_lib=os.path.join(args.build, 'bench', 'libqbstamp.so'))
    load = None
    try:
        load = Load({'proto': 'lirc', 'port': LIRCD_PORT, 'clients': clients,
                     'interval': clients / args.rate, 'duration': duration, 'seed': clients})
        load.ready()
        load.go()
        res = load.results(timeout=duration + 120)
        sends = res['sends']
        wait_until(lambda: len(lirc.writes) >= len(sends), 10.0)
        lat, lost = match(sends, [(t, k) for t, k in lirc.writes])
        out = dict(summary([ms(x) for x in lat]), lost=lost, sends=len(sends),
                   cpu=lirc.proc.cpu_seconds(), replies=res['replies'], raw=[ms(x) for x in lat])
        if lirc.bad_lines:
            out['bad_lines'] = lirc.bad_lines
    finally:
        if load:
            load.kill()
        lirc.stop()
    own, _ = match(sends, lirc.driver_writes())
    out['own'] = dict(summary([ms(x) for x in own]), raw=[ms(x) for x in own])
    return out


def merged(rows):
    """One result from the rounds of one configuration: latencies pooled,
    counts and CPU added."""
    out = dict(summary(sum((r['raw'] for r in rows), [])))
    for key in ('lost', 'sends', 'cpu', 'replies', 'bad_lines'):
        if any(key in r for r in rows):
            out[key] = sum(r.get(key, 0) for r in rows)
    for part in ('own', 'hotplug', 'write_call', 'own_free'):
        if all(part in r for r in rows):
            out[part] = summary(sum((r[part]['raw'] for r in rows), []))
    return out


def emulator_floor(args, workdir, writes=200):
    """The software device's own share: a plain libusb 0.1 client (qbprobe)
    stamps CLOCK_MONOTONIC just before each usb_bulk_write of a transmit
    chunk; the delay to the device's journal entry for it."""
    import subprocess
    probe = os.path.join(args.build, 'tests', 'e2e', 'qbprobe')
    if not os.access(probe, os.X_OK):
        return None
    sim, devs = new_sim(1)
    try:
        chunk = '00000000' + 'ffff0200' + '13010801' + '10001000'   # a 2-duration transmit packet
        steps = ['open', devs[0].id, 'claim', '0']
        for _ in range(writes):
            steps += ['write', '2', chunk, '50', 'sleep', '5']
        r = subprocess.run([probe] + steps, env=sim.env(), capture_output=True, text=True, timeout=120)
        t_call = [int(line.split('t_ns=')[1].split()[0]) for line in r.stdout.splitlines()
                  if line.startswith('write ')]
        t_dev = [e['t_ns'] for e in sim.journal.select(event='write', ep=2)]
        lat = [b - a for a, b in zip(t_call, t_dev)]
        return dict(summary([ms(x) for x in lat]), lost=len(t_call) - len(t_dev), sends=len(t_call))
    finally:
        sim.close()


def delivery(args, workdir, clients, devices=1, presses=None, build=None):
    """Code heard -> code delivered to `clients` record clients."""
    presses = presses or args.presses
    sim, devs = new_sim(devices)
    d = benchlib.start_daemon(sim, build or args.build, workdir)
    rec = None
    try:
        rec = Load({'proto': 'record', 'port': DAEMON_PORT, 'clients': clients,
                    'duration': 60 + presses * 2})
        rec.ready()
        rec.go()
        time.sleep(1.0)
        rng = random.Random(clients)
        t_press = []
        # With a second, idle device every pass also waits out its 5 s read,
        # and a code needs one pass per packet: presses are spaced to match.
        gap = (0.3, 0.6) if devices == 1 else (30.0, 30.0)
        for k in range(presses):
            t_press.append(time.monotonic_ns())
            devs[0].press(pronto=REMOTE_CODE)
            time.sleep(rng.uniform(*gap))
        time.sleep(0.5)
        rec.proc.stdin.write('STOP\n')
        rec.proc.stdin.flush()
        res = rec.results(timeout=60)
        per_client = {}
        for i, t in res['codes']:
            per_client.setdefault(i, []).append(t)
        every, last, first = [], [], []
        for k, tp in enumerate(t_press):
            got = [ts[k] - tp for ts in per_client.values() if len(ts) > k]
            every += got
            if len(got) == clients:
                last.append(max(got))
                first.append(min(got))
        return {'all': summary([ms(x) for x in every]), 'first': summary([ms(x) for x in first]),
                'last': summary([ms(x) for x in last]), 'presses': presses,
                'complete': len(last), 'codes': len(res['codes'])}
    finally:
        if rec:
            rec.kill()
        d.stop()
        sim.close()


def print_row(name, r):
    if r is None:
        print('%-56s %s' % (name, 'not run'))
        return
    extra = ''
    if r.get('lost'):
        extra += ' lost %d' % r['lost']
    if r.get('bad_lines'):
        extra += ' bad lines %d' % r['bad_lines']
    if 'cpu' in r:
        extra += ' cpu %.2fs' % r['cpu']
    print('%-56s %6d %s %s %s%s' % (name, r['n'], fmt(r['p50']), fmt(r['p99']), fmt(r['max']), extra),
          flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    ap.add_argument('--build', default=None, help='build tree (default QB_BUILD_DIR or build/)')
    ap.add_argument('--duration', type=float, default=32.0, help='seconds of sends per row, all rounds (32)')
    ap.add_argument('--rate', type=float, default=50.0, help='sends per second, all clients together (50)')
    ap.add_argument('--rounds', type=int, default=4,
                    help='send rows: the programs take turns in this many rounds (4)')
    ap.add_argument('--record-duration', type=float, default=25.0,
                    help='seconds of sends per row with a record client (25)')
    ap.add_argument('--record-rate', type=float, default=2.0,
                    help='sends per second with a record client (2)')
    ap.add_argument('--presses', type=int, default=40, help='presses per delivery row (40)')
    ap.add_argument('--quick', action='store_true', help='short rows, for trying the script')
    ap.add_argument('--only', default='', help='comma list of parts: floor,send,record,delivery')
    ap.add_argument('--json', default=None, help='also write the results to this file')
    ap.add_argument('--variant', action='append', default=[], metavar='NAME=BUILD',
                    help='also measure the daemon of another build tree, e.g. an earlier commit')
    args = ap.parse_args()
    args.build = os.path.abspath(benchlib.build_dir(args.build))
    daemons = [('quillbeamd', args.build)]
    for v in args.variant:
        name, _, build = v.partition('=')
        daemons.append(('quillbeamd[%s]' % name, os.path.abspath(build)))
    if args.quick:
        args.duration, args.record_duration, args.presses, args.rounds = 4.0, 8.0, 8, 2
    parts = set(args.only.split(',')) if args.only else {'floor', 'send', 'record', 'delivery'}
    benchlib.enter_private_netns()

    started = time.monotonic()
    results = {'machine_before': benchlib.machine_note(), 'args': vars(args)}
    print(results['machine_before'], flush=True)
    print('all figures in ms%s' % ('' if not args.quick else ' (quick run)'), flush=True)
    with tempfile.TemporaryDirectory(prefix='qb-latency-') as workdir:
        print('%-56s %6s %9s %9s %9s' % ('send -> first transmit chunk / driver write', 'n', 'p50', 'p99', 'max'))
        if 'floor' in parts:
            results['floor'] = emulator_floor(args, workdir)
            print_row('emulator floor (libusb write -> device)', results['floor'])
        if 'send' in parts:
            for n in (1, 100):
                # Short rounds, the programs taking turns, so that whatever
                # else loads the machine falls on all of them alike.
                # The daemon also runs once with a device that takes every
                # transmit write at once, as lircd's FIFO does.
                programs = [(name, build, False) for name, build in daemons]
                programs.append((INSTANT, args.build, True))
                rounds = {name: [] for name, _, _ in programs}
                rounds['lircd'] = []
                piece = args.duration / args.rounds
                for _ in range(args.rounds):
                    for name, build, instant in programs:
                        rounds[name].append(daemon_sends(args, workdir, n, build=build, duration=piece,
                                                         instant=instant))
                    rounds['lircd'].append(lircd_sends(args, workdir, n, duration=piece))
                qs = {}
                for name, _, instant in programs:
                    q = qs[name] = results['%s_%d' % (name, n)] = merged(rounds[name])
                    print_row('%s, %d client(s)' % (name, n), q)
                    if instant:
                        continue
                    print_row('  send -> its usb_bulk_write call', q['own'])
                    print_row('  hot-plug check (bus + device scan)', q['hotplug'])
                    print_row('  its usb_bulk_write call itself', q['write_call'])
                    print_row('  own share, sends not waiting behind USB work', q['own_free'])
                lc = results['lircd_%d' % n] = merged(rounds['lircd'])
                print_row('lircd (file driver), %d client(s)' % n, lc)
                print_row('  send -> its driver\'s write() call', lc['own'])
                for name, q in qs.items():
                    pairs = (('own_', q, lc['own']),) if name == INSTANT else \
                        (('', q, lc), ('own_', q['own'], lc['own']))
                    for tag, a, b in pairs:
                        for key in ('p50', 'p99'):
                            if a[key] and b[key]:
                                results['ratio_%s%s_%d_%s' % (tag, name, n, key)] = a[key] / b[key]
                        print('%-56s        %s %s' % (
                            '  ratio %s / lircd%s, %d client(s)' % (name, ', own' if tag else '', n),
                            fmt(results.get('ratio_%s%s_%d_p50' % (tag, name, n))),
                            fmt(results.get('ratio_%s%s_%d_p99' % (tag, name, n)))), flush=True)
        if 'record' in parts:
            for n in (1, 100):
                for name, build in daemons:
                    r = results['%s_record_%d' % (name, n)] = merged([daemon_sends(
                        args, workdir, n, record_clients=1, build=build,
                        duration=args.record_duration, rate=args.record_rate)])
                    print_row('%s, %d client(s) + 1 record client' % (name, n), r)
        if 'delivery' in parts:
            print('%-56s %6s %9s %9s %9s' % ('press -> code delivered', 'n', 'p50', 'p99', 'max'))
            rows = [(1, 1, args.presses), (50, 1, args.presses), (200, 1, args.presses), (1, 2, 2)]
            for n, devices, presses in rows:
                for name, build in daemons:
                    r = results['%s_delivery_%d_%d' % (name, n, devices)] = delivery(
                        args, workdir, n, devices, presses, build=build)
                    tag = '%s, %d record client(s), %d device(s)' % (name, n, devices)
                    print_row(tag + (', every client' if n > 1 else ''), r['all'])
                    if n > 1:
                        print_row(tag + ', last client', r['last'])
                    if r['complete'] != r['presses']:
                        print('  %d of %d presses reached every client' % (r['complete'], r['presses']))
    results['machine_after'] = benchlib.machine_note()
    results['seconds'] = round(time.monotonic() - started, 1)
    print(results['machine_after'], '; %.0f s' % results['seconds'], flush=True)
    if args.json:
        with open(args.json, 'w') as f:
            json.dump(results, f, indent=1)


if __name__ == '__main__':
    main()
