#!/usr/bin/python3
"""qbsim -- software Quillbeam devices for programs on the real libusb 0.1.

Owns the emulated USB world of the end-to-end tests: umockdev emulates the
kernel's usbfs beneath Debian's unmodified libusb 0.1, and this module decides
what each software device answers, records everything in a journal, and lets
a test or a scenario plug devices in and out, press remote buttons and inject
faults.  Needs /usr/bin/python3 (the GI bindings) and the umockdev preload.

Overview
--------
    sim = Sim(journal_path=None)               # one per process at a time
    a = sim.add_quillbeam(1, 2, emitters=4, pdata={'name': 'Left'})
    b = sim.add_quillbeam(1, 3, attached=False)
    sim.add_device(2, 4, vid=0x046D, pid=0xC52B)   # some other USB device
    proc = subprocess.Popen(cmd, env=sim.env())
    sim.attach(b); sim.unplug(a)               # hot-plug while it runs
    a.press(pronto='0000 006D 0002 0000 0156 00AB 0016 0600')
    sim.loopback(a, b)                         # a's transmissions reach b
    sim.journal.wait_for(event='transmit', dev='1/2', timeout=5)
    a.transmits                                # decoded transmit packets
    sim.close()                                # removes the temp dir

Device model (`Quillbeam`; endpoints 0x01, 0x81, 0x02, 0x83, bulk, 64 bytes)
  * 0x81 status report, 8 bytes: byte 5 bits 4-0 = emitters - 1, byte 6
    bits 7-5 = revision; other bits from `report` (an 8-byte template).
    `status` mode: 'now' (every read answered), 'after' (the first
    `status_after` transfers are `junk_len`-byte junk, reports after),
    'junk' (only junk, never a report), 'never' (reads NAK: libusb times out).
  * pdata: a write 05 00 00 04 to 0x01 queues the 64-byte reply on 0x81
    (byte 1 = layout version, bytes 4..59 = the 56-byte block), which is
    served before any status report.  `pdata['answer']`: 'reply' or 'none'
    (older firmware); `pdata['length']` cuts the reply short;
    `pdata['status_first']` puts an 8-byte report before it.  A write
    7F 03 00 3C + 56 bytes replaces the block (journal event 'pdata_write').
  * 0x02 transmit: chunks are joined into packets (complete at 12 + 2N bytes)
    and decoded into `transmits` and journal events 'transmit'.  A partial
    packet older than TX_STALE_S when the next chunk comes is dropped
    ('transmit_incomplete'), so a lost chunk does not spoil later packets.
  * 0x83 receive stream: `press()` turns Pronto text, raw record bytes or
    whole packets into receive packets (5 header bytes, payload <= 58 bytes,
    1 trailer byte); records may straddle packets.  Idle: reads NAK.
Plain `UsbDevice`s (other vendor/product ids) accept writes and NAK reads.

Faults, per device: `claim_errno`; `fail_writes` / `fail_reads` rules
{'ep': 2, 'nth': [2, 5] | 'from': 3 | 'all': True, 'errno': 'EIO'} (an errno
of ETIMEDOUT means the device NAKs, so libusb times out; any other errno
fails the URB submission, so libusb returns -errno); `read_delay` {ep: s}
holds every answer on that endpoint until the read has waited that long.
Listing order: the testbed lives on tmpfs, so as on a real /dev/bus/usb
libusb lists the newest bus first and, within a bus, the newest device
first; `add_many` (and a scenario) attach in reverse so that the listing
follows the order given.  The order of claims in the journal shows the order
in which a program found its devices.

Hot-plug: `detach` removes a device from the bus listing but open handles
keep working (as the unit-test stand-in does); `unplug` also makes every
later I/O on open handles fail with ENODEV, like a kernel after a real
unplug.  A device can be attached again at the same address; handles opened
before keep talking to the old (gone) device.

Journal: one dict per event with 't_ns' (CLOCK_MONOTONIC, comparable with
clock_gettime in the client), 't' (seconds since the Sim started), 'dev'
("bus/dev"), 'event' and details; 'ep' is an int, byte strings are lower-case
hex in 'data'.  Events: sim_start attach detach unplug claim
release write write_timeout read read_timeout pdata_request pdata_write
transmit transmit_incomplete ir loopback note (and command_start,
command_exit from quillbeam-sim).  Written as JSON lines to
`journal_path` as they happen, and kept in memory (`sim.journal`).

Limits (from the umockdev prototype): x86_64 usbfs layout only; the device
sees whole URBs, not 64-byte packets; an oversized IN answer is truncated;
no root hubs; device order within a bus is readdir order; a binary built
with ASan needs ASAN_OPTIONS=verify_asan_link_order=0 (added by env()).
"""
import errno as errno_mod
import gc
import json
import os
import shutil
import struct
import sys
import threading
import time
import traceback

import gi
gi.require_version('UMockdev', '1.0')
from gi.repository import UMockdev  # noqa: E402

QB_VID, QB_PID = 0x10C4, 0x0003
QB_ENDPOINTS = (0x01, 0x81, 0x02, 0x83)
PDATA_REQUEST = bytes([0x05, 0x00, 0x00, 0x04])
PDATA_WRITE_HEAD = bytes([0x7F, 0x03, 0x00, 0x3C])
PAYLOAD_MAX = 58            # 64-byte packet minus 5 header bytes and a trailer
TX_STALE_S = 0.25           # a partial transmit packet older than this is dropped
LONG_SPACE_US = 25000       # a space this long ends a code at the default gap size
EAGAIN_SLEEP_S = float(os.environ.get('QBSIM_EAGAIN_SLEEP', '0.001'))
PRELOAD = 'libumockdev-preload.so.0'

# usbfs ioctl request numbers and URB layout, x86_64
CONNECTINFO = 0x40085511
CLAIMINTERFACE = 0x8004550f
RELEASEINTERFACE = 0x80045510
SUBMITURB = 0x8038550a
REAPURB = 0x4008550c
REAPURBNDELAY = 0x4008550d
DISCARDURB = 0x0000550b
USBIOCTL = 0xc0105512
SETCONFIGURATION = 0x80045505
SETINTERFACE = 0x80085504
CLEAR_HALT = 0x80045515
RESET = 0x00005514
RESETEP = 0x80045503
URB_SIZE = 56
URB_HDR = '<BBxxiIxxxxQii'  # type, endpoint, status, flags, buffer, length, actual


# ---------------------------------------------------------------------------
# small helpers

def to_errno(value):
    """An errno given as a number or a name ('EIO') -> int; None/0 -> 0."""
    if not value:
        return 0
    if isinstance(value, int):
        return value
    return getattr(errno_mod, str(value))


def to_int(value):
    """Endpoint or id given as int or string ('0x81', '129') -> int."""
    return value if isinstance(value, int) else int(str(value), 0)


def status_fields(st):
    """Scenario status ("now" or {"mode", "after", "junk_len", "report"}) ->
    Quillbeam attributes."""
    if not isinstance(st, dict):
        return {'status': st}
    out = {'status': st.get('mode', 'now')}
    for key, attr in (('after', 'status_after'), ('junk_len', 'junk_len'), ('report', 'report')):
        if key in st:
            out[attr] = st[key]
    return out


def le16(v):
    return struct.pack('<H', v & 0xFFFF)


def dev_id(bus, dev):
    return '%d/%d' % (bus, dev)


def descriptors(vid, pid, eps=QB_ENDPOINTS, mps=64):
    """Device descriptor + configuration 1 with interface 0 and bulk endpoints."""
    dev = struct.pack('<BBHBBBBHHHBBBB', 18, 1, 0x0110, 0, 0, 0, 64,
                      vid, pid, 0x0100, 0, 0, 0, 1)
    body = struct.pack('<BBBBBBBBB', 9, 4, 0, 0, len(eps), 0xff, 0, 0, 0)
    for ep in eps:
        body += struct.pack('<BBBBHB', 7, 5, ep, 2, mps, 0)
    cfg = struct.pack('<BBHBBBBB', 9, 2, 9 + len(body), 1, 1, 0, 0x80, 50)
    return dev + cfg + body


# ---------------------------------------------------------------------------
# IR encodings

def rec_carrier(period_ticks):
    """Carrier record: period in ticks of 1/48 us (second word unused)."""
    return b'\x1f' + le16(period_ticks) + le16(0)


def rec_burst(cycles):
    """Burst record: length in carrier cycles."""
    return b'\x20' + le16(cycles)


def rec_space(ticks):
    """Space record: ticks = w1 * 65535 + w2."""
    w1, w2 = divmod(int(ticks), 65535)
    return b'\x21' + le16(w1) + le16(w2)


def rec_end():
    return b'\x24'


def pronto_period_ticks(freq_word):
    """Carrier period in 48 MHz ticks of a Pronto frequency word (truncated)."""
    hz = 1e6 / (freq_word * 0.241246)
    return int(48e6 / hz)


def _finish_records(recs, last_space_us, last_was_space, end):
    """Append the end of a code: 'auto' (0x24 unless the code already ends on
    a space of at least LONG_SPACE_US), 'record' (always 0x24), 'none', or a
    number = milliseconds of a long space appended after the code."""
    if end == 'none':
        return recs
    if end == 'record':
        return recs + rec_end()
    if end == 'auto':
        if last_was_space and last_space_us >= LONG_SPACE_US:
            return recs
        return recs + rec_end()
    return recs + rec_space(float(end) * 1000 * 48)


def pronto_to_records(text, end='auto'):
    """Records of one received code from Pronto text "0000 FFFF NNNN 0000 d1 d2 ...":
    a carrier record, then bursts (odd durations, in carrier cycles) and
    spaces (even durations, converted to ticks) alternating, then the end
    (see _finish_records).  Every word after the fourth is a duration."""
    words = text.split()
    if len(words) < 4:
        raise ValueError('Pronto text needs at least four words: %r' % text)
    freq = int(words[1], 16)
    if freq == 0:
        raise ValueError('Pronto frequency word 0')
    period = pronto_period_ticks(freq)
    recs = rec_carrier(period)
    last_us, last_space = 0, False
    for i, w in enumerate(words[4:]):
        d = int(w, 16)
        if i % 2 == 0:
            recs += rec_burst(d)
            last_space = False
        else:
            recs += rec_space(d * period)
            last_us, last_space = d * period // 48, True
    return _finish_records(recs, last_us, last_space, end)


def decode_transmit(packet):
    """A complete transmit packet -> dict: emitters (word), marker, n, period,
    half, entries (raw words), durations (bit 15 removed from even entries)."""
    emitters, marker, n, period, half = struct.unpack_from('<IHHHH', packet, 0)
    entries = list(struct.unpack_from('<%dH' % n, packet, 12)) if n else []
    durations = [(e & 0x7FFF) if i % 2 == 0 else e for i, e in enumerate(entries)]
    return {'emitters': emitters, 'marker': marker, 'n': n, 'period': period,
            'half': half, 'entries': entries, 'durations': durations,
            'data': bytes(packet).hex()}


def transmit_to_records(packet):
    """What a receiver hears of a transmit packet: carrier = its period,
    bursts and spaces from its entries, then an end record."""
    tx = decode_transmit(packet)
    period = tx['period'] or 1
    recs = rec_carrier(period)
    for i, d in enumerate(tx['durations']):
        recs += rec_burst(d) if i % 2 == 0 else rec_space(d * period)
    return recs + rec_end()


def records_to_packets(stream, payload=PAYLOAD_MAX, header=0x00, trailer=0x00,
                       mcu_top=0):
    """Split a record stream into receive packets: header byte, LE16 payload
    length, LE16 MCU top, payload, trailer.  Returns (packets, next mcu_top);
    the MCU top advances by the payload length, like a buffer position."""
    payload = max(1, min(int(payload), PAYLOAD_MAX))
    packets = []
    for off in range(0, len(stream), payload):
        chunk = stream[off:off + payload]
        mcu_top = (mcu_top + len(chunk)) & 0xFFFF
        packets.append(bytes([header]) + le16(len(chunk)) + le16(mcu_top) +
                       chunk + bytes([trailer]))
    return packets, mcu_top


# ---------------------------------------------------------------------------
# journal

class Journal:
    """Every event of the sim, in order; thread-safe; optional JSON-lines file."""

    def __init__(self, path=None, t0_ns=None):
        self.t0_ns = t0_ns if t0_ns is not None else time.monotonic_ns()
        self.entries = []
        self.cond = threading.Condition()
        self.file = open(path, 'a', buffering=1) if path else None

    def add(self, event, dev=None, t_ns=None, **fields):
        t_ns = t_ns if t_ns is not None else time.monotonic_ns()
        e = {'t': round((t_ns - self.t0_ns) / 1e9, 6), 't_ns': t_ns,
             'dev': dev, 'event': event}
        for k, v in fields.items():
            e[k] = v.hex() if isinstance(v, (bytes, bytearray)) else v
        with self.cond:
            self.entries.append(e)
            if self.file:
                self.file.write(json.dumps(e) + '\n')
            self.cond.notify_all()
        return e

    @staticmethod
    def _match(e, filters):
        for k, v in filters.items():
            if callable(v):
                if not v(e.get(k)):
                    return False
            elif e.get(k) != v:
                return False
        return True

    def select(self, **filters):
        """Entries whose fields equal the filters (a callable filter is a test)."""
        with self.cond:
            return [e for e in self.entries if self._match(e, filters)]

    def wait_for(self, timeout=5.0, count=1, **filters):
        """Block until `count` matching entries exist; return them (all
        matches) or raise TimeoutError with the journal's tail."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                found = [e for e in self.entries if self._match(e, filters)]
                if len(found) >= count:
                    return found
                left = deadline - time.monotonic()
                if left <= 0:
                    tail = '\n'.join(json.dumps(e) for e in self.entries[-15:])
                    raise TimeoutError('journal: %d of %d %r\n%s' %
                                       (len(found), count, filters, tail))
                self.cond.wait(left)

    def close(self):
        with self.cond:
            if self.file:
                self.file.close()
                self.file = None


# ---------------------------------------------------------------------------
# usbfs emulation

class Urb:
    __slots__ = ('urb', 'buf', 'ep', 'length', 'done', 't_ns', 'data')

    def __init__(self, urb, buf, ep, length, t_ns):
        self.urb, self.buf, self.ep, self.length = urb, buf, ep, length
        self.done, self.t_ns, self.data = False, t_ns, None


class Conn:
    """One open file of a device node (a libusb handle, or a scan's open)."""
    __slots__ = ('client', 'device', 'pending', 'dead')

    def __init__(self, client, device):
        self.client, self.device, self.pending = client, device, []
        self.dead = False           # its device was unplugged: ENODEV for ever


class Port:
    """The ioctl handler of one /dev/bus/usb/BBB/DDD path, for the whole life
    of the Sim.  Each connection is bound to the device attached at open
    time, so handles opened before an unplug keep failing with ENODEV even
    after a new device is attached at the same address."""

    def __init__(self, sim, path):
        self.sim, self.path = sim, path
        self.device = None
        self.conns = {}             # id(client wrapper) -> Conn
        self.handler = UMockdev.IoctlBase()
        self.handler.connect('client-connected', self._on_connect)
        self.handler.connect('handle-ioctl', self._on_ioctl)

    def _on_connect(self, handler, client):
        with self.sim.lock:
            # client-vanished is not emitted here; prune closed ones instead
            for k in [k for k, c in self.conns.items()
                      if not c.client.get_connected()]:
                self._drop(self.conns.pop(k))
            self.conns[id(client)] = Conn(client, self.device)

    def _drop(self, conn):
        d = conn.device
        if d is not None and d.claimed_by is conn:
            d.claimed_by = None

    def _on_ioctl(self, handler, client):
        sleep = False
        with self.sim.lock:
            conn = self.conns.get(id(client))
            if conn is None:        # connected before we saw it: bind now
                conn = self.conns[id(client)] = Conn(client, self.device)
            dev = conn.device
            try:
                if dev is None or dev.gone or conn.dead:
                    client.complete(-1, errno_mod.ENODEV)
                    return True
                res = dev._ioctl(conn, client)
                if res == 'EAGAIN':
                    sleep = True
                else:
                    return res
            except Exception:       # never leave the client hanging
                traceback.print_exc()
                client.complete(-1, errno_mod.EIO)
                return True
        if sleep:                   # select() on the node returns at once: throttle
            if EAGAIN_SLEEP_S:
                time.sleep(EAGAIN_SLEEP_S)
            client.complete(-1, errno_mod.EAGAIN)
        return True


class UsbDevice:
    """A USB device on the emulated bus: answers the usbfs ioctls that libusb
    0.1 uses, journals claims and transfers, injects faults.  This base
    accepts every write and NAKs every read; subclasses override on_out()
    and next_in()."""

    endpoints = QB_ENDPOINTS

    def __init__(self, sim, bus, dev, vid, pid, claim_errno=0, fail_writes=(),
                 fail_reads=(), read_delay=None, port=None):
        self.sim, self.bus, self.dev = sim, bus, dev
        self.vid, self.pid = vid, pid
        self.id = dev_id(bus, dev)
        self.devnode = '/dev/bus/usb/%03d/%03d' % (bus, dev)
        self.hub_port = port or dev
        self.claim_errno = to_errno(claim_errno)
        self.fail_writes = [dict(r) for r in fail_writes]
        self.fail_reads = [dict(r) for r in fail_reads]
        self.read_delay = {to_int(k): float(v) for k, v in (read_delay or {}).items()}
        self.attached = False
        self.gone = False
        self.claimed_by = None
        self.writes = []            # (ep, bytes) of every delivered OUT URB
        self.write_count = {}       # ep -> OUT URBs submitted; None -> all eps
        self.read_count = {}        # ep -> IN URBs submitted; None -> all eps

    # ---- behaviour hooks (called with sim.lock held) ---------------------
    def on_out(self, ep, data, t_ns):
        """A delivered OUT transfer."""

    def next_in(self, ep, maxlen, urb):
        """Bytes to complete an IN URB with, or None to NAK for now."""
        return None

    def claim(self, intf):
        """0, or an errno to refuse usb_claim_interface."""
        return self.claim_errno

    def configure(self, **attrs):
        """Change behaviour while running; keys as in a scenario's device entry
        (claim_errno, fail_writes, fail_reads, read_delay, and for a Quillbeam
        emitters, revision, status, report, pdata)."""
        with self.sim.lock:
            for k, v in attrs.items():
                self._configure(k, v)

    def _configure(self, k, v):
        if k == 'claim_errno':
            self.claim_errno = to_errno(v)
        elif k in ('fail_writes', 'fail_reads'):
            setattr(self, k, [dict(r) for r in v])
        elif k == 'read_delay':
            self.read_delay = {to_int(e): float(s) for e, s in v.items()}
        else:
            raise ValueError('%s: cannot set %r' % (self.id, k))

    # ---- fault rules ------------------------------------------------------
    @staticmethod
    def _rule_hits(rules, counts, ep):
        for r in rules:
            rep = r.get('ep')
            if rep is not None and to_int(rep) & 0x7F != ep & 0x7F:
                continue
            n = counts.get(ep if rep is not None else None, 0)
            if (r.get('all') or n in r.get('nth', ()) or
                    ('from' in r and n >= r['from'])):
                return to_errno(r.get('errno', 'EIO'))
        return 0

    def _count(self, counts, ep):
        counts[ep] = counts.get(ep, 0) + 1
        counts[None] = counts.get(None, 0) + 1

    def _journal(self, event, t_ns=None, **kw):
        return self.sim.journal.add(event, self.id, t_ns=t_ns, **kw)

    # ---- usbfs ------------------------------------------------------------
    def _ioctl(self, conn, client):
        req = client.get_request()
        arg = client.get_arg()
        if req == CONNECTINFO:
            arg.resolve(0, 8).update(0, struct.pack('<IB3x', self.dev, 0))
            client.complete(0, 0)
        elif req in (CLAIMINTERFACE, RELEASEINTERFACE):
            intf = struct.unpack('<i', bytes(arg.resolve(0, 4).retrieve()))[0]
            if req == CLAIMINTERFACE:
                e = self.claim(intf)
                owner = self.claimed_by
                if not e and owner is not None and owner is not conn and \
                        owner.client.get_connected():
                    e = errno_mod.EBUSY     # another open file holds it
                if not e:
                    self.claimed_by = conn
                self._journal('claim', intf=intf, result=-e)
            else:
                e = 0
                if self.claimed_by is conn:
                    self.claimed_by = None
                self._journal('release', intf=intf)
            client.complete(-1 if e else 0, e)
        elif req in (SETCONFIGURATION, SETINTERFACE, CLEAR_HALT, RESETEP, RESET):
            client.complete(0, 0)
        elif req == USBIOCTL:       # hub port info: "not a hub"
            client.complete(-1, errno_mod.ENOSYS)
        elif req == SUBMITURB:
            self._submit(conn, client, arg)
        elif req in (REAPURBNDELAY, REAPURB):
            ent = self._reapable(conn)
            if ent is None:
                return 'EAGAIN'
            conn.pending.remove(ent)
            arg.resolve(0, 8).set_ptr(0, ent.urb)
            client.complete(0, 0)
        elif req == DISCARDURB:
            addr = struct.unpack('<Q', bytes(arg.retrieve())[:8])[0]
            for ent in conn.pending:
                if ent.urb.client_addr == addr and not ent.done:
                    ent.urb.update(4, struct.pack('<i', -errno_mod.ENOENT))
                    ent.done = True
                    self._journal('read_timeout' if ent.ep & 0x80 else 'write_timeout',
                                  ep=ent.ep, waited_ms=round(
                                      (time.monotonic_ns() - ent.t_ns) / 1e6, 1))
                    client.complete(0, 0)
                    break
            else:
                client.complete(-1, errno_mod.EINVAL)
        else:
            return False
        return True

    def _submit(self, conn, client, arg):
        t_ns = time.monotonic_ns()
        urb = arg.resolve(0, URB_SIZE)
        _typ, ep, _st, _fl, _bufp, length, _act = struct.unpack_from(
            URB_HDR, bytes(urb.retrieve()))
        buf = urb.resolve(16, length)
        ent = Urb(urb, buf, ep, length, t_ns)
        if ep & 0x80:
            self._count(self.read_count, ep)
            e = self._rule_hits(self.fail_reads, self.read_count, ep)
            if e and e != errno_mod.ETIMEDOUT:
                self._journal('read', t_ns=t_ns, ep=ep, errno=e)
                client.complete(-1, e)
                return
            ent.data = 'nak' if e else None
        else:
            data = bytes(buf.retrieve())
            self._count(self.write_count, ep)
            e = self._rule_hits(self.fail_writes, self.write_count, ep)
            if e and e != errno_mod.ETIMEDOUT:
                self._journal('write', t_ns=t_ns, ep=ep, len=len(data), data=data,
                              errno=e)
                client.complete(-1, e)
                return
            if e:                   # NAK: never completes, libusb discards it
                self._journal('write', t_ns=t_ns, ep=ep, len=len(data), data=data,
                              errno=errno_mod.ETIMEDOUT)
            else:
                self._journal('write', t_ns=t_ns, ep=ep, len=len(data), data=data)
                self.writes.append((ep, data))
                self._finish(ent, length)
                self.on_out(ep, data, t_ns)
        conn.pending.append(ent)
        client.complete(0, 0)

    @staticmethod
    def _finish(ent, actual, status=0):
        ent.urb.update(4, struct.pack('<i', status))
        ent.urb.update(28, struct.pack('<i', actual))
        ent.done = True

    def _reapable(self, conn):
        now = time.monotonic_ns()
        for ent in conn.pending:
            if not ent.done and ent.ep & 0x80 and ent.data != 'nak':
                delay = self.read_delay.get(ent.ep, 0)
                if delay and now - ent.t_ns < delay * 1e9:
                    continue
                data = self.next_in(ent.ep, ent.length, ent)
                if data is not None:
                    data = bytes(data)[:ent.length]
                    ent.buf.update(0, data)
                    self._finish(ent, len(data))
                    self._journal('read', ep=ent.ep, len=len(data), data=data)
            if ent.done:
                return ent
        return None

    # ---- sysfs record ---------------------------------------------------------
    def sys_path(self):
        return '/sys/devices/pci0000:00/0000:00:14.0/usb%d/%d-%d' % (
            self.bus, self.bus, self.hub_port)

    def uevent_text(self):
        desc = descriptors(self.vid, self.pid, self.endpoints).hex().upper()
        return ('P: %s\n' % self.sys_path()[len('/sys'):] +
                'N: bus/usb/%03d/%03d=%s\n' % (self.bus, self.dev, desc) +
                'E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n'
                'E: BUSNUM=%03d\nE: DEVNUM=%03d\n' % (self.bus, self.dev) +
                'E: DEVNAME=%s\n' % self.devnode +
                'A: idVendor=%04x\\n\nA: idProduct=%04x\\n\n' % (self.vid, self.pid) +
                'A: busnum=%d\\n\nA: devnum=%d\\n\nA: speed=12\\n\n' % (self.bus, self.dev) +
                'H: descriptors=%s\n' % desc)


class Quillbeam(UsbDevice):
    """A software Quillbeam: status reports, pdata, transmit capture, receiver."""

    def __init__(self, sim, bus, dev, vid=QB_VID, pid=QB_PID, emitters=4,
                 revision=0, status='now', status_after=0, junk_len=4,
                 report=None, pdata=None, receive=None, **kw):
        super().__init__(sim, bus, dev, vid, pid, **kw)
        if not 1 <= emitters <= 32 or not 0 <= revision <= 7:
            raise ValueError('emitters 1..32, revision 0..7')
        if status not in ('now', 'after', 'junk', 'never'):
            raise ValueError('status mode %r' % status)
        self.emitters, self.revision = emitters, revision
        self.status, self.status_after, self.junk_len = status, status_after, junk_len
        self._configure('report', report or bytes(8))
        p = dict(pdata or {})
        self.pdata_answer = p.get('answer', 'reply')       # 'reply' | 'none'
        self.pdata_version = p.get('version', 3)
        self.pdata_length = p.get('length', 64)
        self.pdata_status_first = bool(p.get('status_first', False))
        self.block = bytearray(bytes.fromhex(p['block']) if 'block' in p else bytes(56))
        self.block = (self.block + bytes(56))[:56]
        if 'block' not in p:
            self.set_block(order=p.get('order', 0), name=p.get('name', ''),
                           group=p.get('group', ''), mode=p.get('mode', 0))
        r = dict(receive or {})
        self.rx_payload = r.get('payload', PAYLOAD_MAX)
        self.rx_header = r.get('header', 0x00)
        self.rx_trailer = r.get('trailer', 0x00)
        self.mcu_top = r.get('mcu_top', 0)
        self.junk_sent = 0          # junk transfers delivered on 0x81
        self.q81 = []               # pdata answers waiting on 0x81
        self.q83 = []               # (not_before_ns, packet) waiting on 0x83
        self.tx_buf = bytearray()   # transmit packet being reassembled
        self.tx_first_ns = self.tx_last_ns = 0
        self.transmits = []         # decoded packets, in arrival order

    def _configure(self, k, v):
        if k in ('emitters', 'revision', 'junk_len', 'status_after'):
            setattr(self, k, int(v))
        elif k == 'status':
            fields = status_fields(v)
            if fields['status'] not in ('now', 'after', 'junk', 'never'):
                raise ValueError('status mode %r' % fields['status'])
            self.status = fields.pop('status')
            for attr, val in fields.items():
                self._configure(attr, val)
        elif k == 'report':     # 8 bytes: a shorter template is padded with zeros
            raw = bytes.fromhex(v) if isinstance(v, str) else bytes(v)
            self.report_template = (raw + bytes(8))[:8]
        elif k == 'pdata':
            v = dict(v)
            for key in ('answer', 'version', 'length', 'status_first'):
                if key in v:
                    setattr(self, 'pdata_' + key, v.pop(key))
            if 'block' in v:
                self.block[:] = (bytes.fromhex(v.pop('block')) + bytes(56))[:56]
            self.set_block(**v)
        else:
            super()._configure(k, v)

    # ---- block and reports ------------------------------------------------
    def set_block(self, order=None, name=None, group=None, mode=None):
        """Change fields of the 56-byte pdata block (name/group: <= 9 chars)."""
        with self.sim.lock:
            if order is not None:
                self.block[1] = order & 0xFF
            for off, text in ((2, name), (12, group)):
                if text is not None:
                    raw = text.encode()[:9]
                    self.block[off:off + 10] = raw + bytes(10 - len(raw))
            if mode is not None:
                self.block[22] = mode & 0xFF

    @staticmethod
    def block_fields(block):
        def text(b):
            return bytes(b).split(b'\0', 1)[0].decode('latin-1')
        return {'order': block[1], 'name': text(block[2:12]),
                'group': text(block[12:22]), 'mode': block[22]}

    def status_report(self):
        r = bytearray(self.report_template)
        r[5] = (r[5] & 0xE0) | ((self.emitters - 1) & 0x1F)
        r[6] = (r[6] & 0x1F) | ((self.revision & 7) << 5)
        return bytes(r)

    def pdata_reply(self):
        r = bytearray(64)
        r[1] = self.pdata_version & 0xFF
        r[4:60] = self.block
        return bytes(r[:self.pdata_length])

    # ---- endpoints ----------------------------------------------------------
    def on_out(self, ep, data, t_ns):
        if ep == 0x01:
            if data[:4] == PDATA_REQUEST:
                self._journal('pdata_request', t_ns=t_ns)
                if self.pdata_answer != 'none':
                    if self.pdata_status_first:
                        self.q81.append(self.status_report())
                    self.q81.append(self.pdata_reply())
            elif data[:4] == PDATA_WRITE_HEAD and len(data) >= 60:
                self.block[:] = data[4:60]
                self._journal('pdata_write', t_ns=t_ns, block=bytes(self.block),
                              **self.block_fields(self.block))
        elif ep == 0x02:
            self._transmit_chunk(data, t_ns)

    def _transmit_chunk(self, data, t_ns):
        if self.tx_buf and t_ns - self.tx_last_ns > TX_STALE_S * 1e9:
            self._journal('transmit_incomplete', data=bytes(self.tx_buf))
            self.tx_buf = bytearray()
        if not self.tx_buf:
            self.tx_first_ns = t_ns
        self.tx_last_ns = t_ns
        self.tx_buf += data
        while len(self.tx_buf) >= 12:
            need = 12 + 2 * struct.unpack_from('<H', self.tx_buf, 6)[0]
            if len(self.tx_buf) < need:
                break
            pkt = bytes(self.tx_buf[:need])
            del self.tx_buf[:need]
            tx = decode_transmit(pkt)
            tx['t_first_ns'] = self.tx_first_ns
            tx['t_ns'] = t_ns
            self.transmits.append(tx)
            self._journal('transmit', t_ns=t_ns, **{k: v for k, v in tx.items()
                                                    if k != 't_ns'})
            self.tx_first_ns = t_ns
            self.sim._loopback_from(self, pkt)

    def next_in(self, ep, maxlen, urb):
        if ep == 0x81:
            if self.q81:
                return self.q81.pop(0)
            if self.status == 'now' or (self.status == 'after' and
                                        self.junk_sent >= self.status_after):
                return self.status_report()
            if self.status in ('after', 'junk'):
                self.junk_sent += 1
                return bytes([0xA5]) * self.junk_len
            return None
        if ep == 0x83 and self.q83 and self.q83[0][0] <= time.monotonic_ns():
            return self.q83.pop(0)[1]
        return None

    # ---- receiver -------------------------------------------------------------
    def press(self, pronto=None, records=None, packets=None, end='auto',
              payload=None, spacing=0.0, repeat=1, interval=0.0, delay=0.0):
        """The receiver sees a code: from Pronto text, raw record bytes (bytes
        or hex) or whole receive packets (list of bytes or hex, delivered as
        given).  `repeat` presses `interval` seconds apart, the first after
        `delay`; `spacing` seconds between the packets of one press.
        Returns the list of packets queued for one press."""
        if packets is not None:
            pkts = [bytes.fromhex(p) if isinstance(p, str) else bytes(p) for p in packets]
            stream = b''
        else:
            if pronto is not None:
                stream = pronto_to_records(pronto, end)
            else:
                stream = bytes.fromhex(records) if isinstance(records, str) else bytes(records)
            pkts = None
        with self.sim.lock:
            now = time.monotonic_ns()
            for k in range(repeat):
                if pkts is None:
                    one, self.mcu_top = records_to_packets(
                        stream, payload or self.rx_payload, self.rx_header,
                        self.rx_trailer, self.mcu_top)
                else:
                    one = pkts
                start = now + int((delay + k * interval) * 1e9)
                for i, p in enumerate(one):
                    self.q83.append((start + int(i * spacing * 1e9), p))
            self.q83.sort(key=lambda x: x[0])
            self._journal('ir', packets=len(one), repeat=repeat,
                          records=stream if stream else None)
        return one

    def pending_ir(self):
        """Receive packets not yet read by the host."""
        with self.sim.lock:
            return len(self.q83)


def _new_testbed():
    """A testbed on tmpfs (QBSIM_TMPDIR, else /dev/shm when writable), so that
    directory order, and with it libusb's listing order, is the same on every
    machine: newest device first within a bus, newest bus first, as on a real
    /dev/bus/usb.  GLib reads TMPDIR once per process, so the first Sim decides;
    the variable is restored at once so that programs do not inherit it."""
    tmp = os.environ.get('QBSIM_TMPDIR') or '/dev/shm'
    if not os.access(tmp, os.W_OK):
        return UMockdev.Testbed.new()
    old = os.environ.get('TMPDIR')
    os.environ['TMPDIR'] = tmp
    try:
        return UMockdev.Testbed.new()
    finally:
        if old is None:
            del os.environ['TMPDIR']
        else:
            os.environ['TMPDIR'] = old


class Sim:
    """The emulated USB world: one umockdev testbed, its devices, loopback
    routes and the journal.  Only one Sim per process at a time (the testbed
    sets UMOCKDEV_DIR process-wide).  Use as a context manager or call close()."""

    def __init__(self, journal_path=None):
        self.lock = threading.RLock()
        self.journal = Journal(journal_path)
        self.testbed = _new_testbed()
        self.root = self.testbed.get_root_dir()
        self.devices = {}           # id "bus/dev" -> device (attached or not)
        self.ports = {}             # devnode path -> Port
        self.routes = set()         # (from id, to id) loopback pairs
        os.makedirs(self.root + '/dev/bus/usb', exist_ok=True)
        self.journal.add('sim_start', None, root=self.root)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # ---- devices ----------------------------------------------------------------
    def add_bus(self, bus):
        """Make a bus appear even without devices (libusb lists its dir)."""
        os.makedirs(self.root + '/dev/bus/usb/%03d' % bus, exist_ok=True)

    def add_quillbeam(self, bus, dev, attached=True, **kw):
        return self._add(Quillbeam(self, bus, dev, **kw), attached)

    def add_device(self, bus, dev, vid, pid, attached=True, **kw):
        """Some other USB device: listed, claimable, writes accepted, reads NAK."""
        return self._add(UsbDevice(self, bus, dev, vid, pid, **kw), attached)

    def add_entry(self, entry):
        """A device from a scenario entry (see tools/README.md)."""
        s = dict(entry)
        bus, dev = int(s.pop('bus')), int(s.pop('dev'))
        attached = s.pop('attached', True)
        vid = to_int(s.pop('vid', QB_VID))
        pid = to_int(s.pop('pid', QB_PID))
        kind = s.pop('kind', 'quillbeam' if (vid, pid) == (QB_VID, QB_PID) else 'other')
        s.update(status_fields(s.pop('status', 'now')))
        if kind == 'quillbeam':
            return self.add_quillbeam(bus, dev, attached=attached, vid=vid, pid=pid, **s)
        for k in ('status', 'status_after', 'junk_len', 'report', 'emitters',
                  'revision', 'pdata', 'receive'):
            s.pop(k, None)
        return self.add_device(bus, dev, vid, pid, attached=attached, **s)

    def add_many(self, entries):
        """Devices from scenario entries, attached so that libusb lists them
        in the order given (bus by bus, in order of first appearance); returns
        them in that order."""
        devs = [self.add_entry(dict(s, attached=False)) for s in entries]
        present = [d for d, s in zip(devs, entries) if s.get('attached', True)]
        busses = list(dict.fromkeys(d.bus for d in present))
        for bus in reversed(busses):    # the bus created last is listed first
            self.add_bus(bus)
        for d in reversed(present):
            self.attach(d)
        return devs

    def _add(self, d, attached):
        with self.lock:
            if d.id in self.devices and self.devices[d.id].attached:
                raise ValueError('device %s already attached' % d.id)
            self.devices[d.id] = d
        if attached:
            self.attach(d)
        return d

    def get(self, ident):
        """Device by "bus/dev" id (or the device itself)."""
        return ident if isinstance(ident, UsbDevice) else self.devices[ident]

    def attach(self, d):
        d = self.get(d)
        with self.lock:
            if d.attached:
                return d
            port = self.ports.get(d.devnode)
            if port is None:    # handler first, so an open right after the node works
                port = self.ports[d.devnode] = Port(self, d.devnode)
                self.testbed.attach_ioctl(d.devnode, port.handler)
            port.device = d
            self.devices[d.id] = d
            d.gone = False
            d.attached = True
            self.add_bus(d.bus)
            self.testbed.add_from_string(d.uevent_text())
            self.journal.add('attach', d.id, vid=d.vid, pid=d.pid)
        return d

    def _remove(self, d, event):
        with self.lock:
            if not d.attached:
                return d
            d.attached = False
            self.testbed.remove_device(d.sys_path())
            node = self.root + d.devnode
            if os.path.exists(node):    # remove_device leaves the node behind
                os.unlink(node)
            port = self.ports.get(d.devnode)
            if port is not None and port.device is d:
                port.device = None
            self.journal.add(event, d.id)
        return d

    def detach(self, d):
        """Gone from the bus listing; handles already open keep working."""
        return self._remove(self.get(d), 'detach')

    def unplug(self, d):
        """Gone from the listing, and every I/O on open handles fails ENODEV,
        also after the device is attached again (that is a new connection)."""
        d = self.get(d)
        with self.lock:
            d.gone = True
            d.claimed_by = None
            port = self.ports.get(d.devnode)
            for conn in (port.conns.values() if port else ()):
                if conn.device is d:
                    conn.dead = True
            return self._remove(d, 'unplug')

    # ---- loopback -----------------------------------------------------------
    def loopback(self, src, dst, on=True):
        """While on, every transmit packet of src is heard by dst's receiver."""
        a, b = self.get(src), self.get(dst)
        with self.lock:
            (self.routes.add if on else self.routes.discard)((a.id, b.id))
            self.journal.add('loopback', a.id, to=b.id, on=bool(on))

    def _loopback_from(self, src, packet):
        for a, b in sorted(self.routes):
            if a == src.id:
                dst = self.devices.get(b)
                if isinstance(dst, Quillbeam) and dst.attached and not dst.gone:
                    dst.press(records=transmit_to_records(packet))

    # ---- scenario -------------------------------------------------------------------
    def load(self, scenario):
        """Busses and devices of a scenario dict; returns its timeline list."""
        for bus in scenario.get('busses', ()):
            self.add_bus(int(bus))
        timeline = list(scenario.get('timeline', ()))
        entries = [dict(entry) for entry in scenario.get('devices', ())]
        presses = [entry.pop('ir', ()) for entry in entries]
        for d, ps in zip(self.add_many(entries), presses):
            timeline += [dict(p, do='ir', device=d.id) for p in ps]
        for lb in scenario.get('loopback', ()):
            self.loopback(lb['from'], lb['to'])
        return timeline

    def apply(self, ev):
        """Carry out one timeline event (dict with 'do')."""
        do = ev['do']
        if do == 'attach':
            self.attach(ev['device'])
        elif do == 'detach':
            self.detach(ev['device'])
        elif do == 'unplug':
            self.unplug(ev['device'])
        elif do == 'ir':
            self.get(ev['device']).press(
                pronto=ev.get('pronto'), records=ev.get('records'),
                packets=ev.get('packets'), end=ev.get('end', 'auto'),
                payload=ev.get('payload'), spacing=ev.get('spacing', 0.0),
                repeat=ev.get('repeat', 1), interval=ev.get('interval', 0.0))
        elif do == 'loopback':
            self.loopback(ev['from'], ev['to'], ev.get('on', True))
        elif do == 'set':
            self.get(ev['device']).configure(**{k: v for k, v in ev.items() if k not in
                                                ('do', 'device', 'at', 'after_output')})
        elif do == 'note':
            self.journal.add('note', None, text=ev.get('text', ''))
        elif do != 'stop':
            raise ValueError('unknown timeline event %r' % do)

    # ---- running programs -------------------------------------------------------
    def env(self, base=None):
        """Environment for a program that should see the software devices."""
        e = dict(os.environ if base is None else base)
        pre = e.get('LD_PRELOAD')
        e['LD_PRELOAD'] = PRELOAD + (' ' + pre if pre else '')
        e['UMOCKDEV_DIR'] = self.root
        asan = e.get('ASAN_OPTIONS', '')
        if 'verify_asan_link_order' not in asan:
            e['ASAN_OPTIONS'] = (asan + ':' if asan else '') + 'verify_asan_link_order=0'
        return e

    def close(self):
        """Detach everything and remove the testbed's temporary directory.
        End the programs first: one still using a device when its socket
        closes gets an error from the preload and may hang.  The testbed is
        dropped and collected rather than its directory deleted under it: a
        live testbed whose directory vanished aborts at finalization."""
        with self.lock:
            testbed, self.testbed = self.testbed, None
            paths = list(self.ports)
            self.ports.clear()
        if testbed is None:
            return
        for path in paths:
            try:
                testbed.detach_ioctl(path)
            except Exception:
                pass
        del testbed
        gc.collect()
        if os.path.isdir(self.root):
            shutil.rmtree(self.root, True)
        self.journal.close()


class Timeline:
    """Runs scenario events in background threads.  Events with only 'at'
    fire `at` seconds after start(), in time order.  Events with
    'after_output': TEXT run one after the other, in the order given: each
    waits until `wait_text(TEXT, stopping)` returns true (the caller supplies
    wait_text), then `at` seconds more.  on_stop() is called for a 'stop'
    event, on_input(text, eof) for an 'input' event."""

    def __init__(self, sim, events, wait_text=None, on_stop=None, on_input=None):
        self.sim, self.wait_text = sim, wait_text
        self.on_stop, self.on_input = on_stop, on_input
        timed = sorted((e for e in events if 'after_output' not in e),
                       key=lambda e: float(e.get('at', 0)))
        chained = [e for e in events if 'after_output' in e]
        self.stopping = threading.Event()
        self.threads = [threading.Thread(target=self._run, args=(evs,), daemon=True)
                        for evs in (timed, chained) if evs]
        self.errors = []

    def start(self):
        self.t0 = time.monotonic()
        for t in self.threads:
            t.start()
        return self

    def stop(self):
        self.stopping.set()
        for t in self.threads:
            t.join(5)

    def _run(self, events):
        for ev in events:
            base = self.t0
            if 'after_output' in ev:
                if self.wait_text is None or not self.wait_text(ev['after_output'],
                                                                 self.stopping):
                    return
                base = time.monotonic()
            if self.stopping.wait(max(0.0, base + float(ev.get('at', 0)) - time.monotonic())):
                return
            try:
                if ev['do'] == 'input':
                    if self.on_input:
                        self.on_input(ev.get('text', ''), ev.get('eof', False))
                else:
                    self.sim.apply(ev)
                if ev['do'] == 'stop' and self.on_stop:
                    self.on_stop()
            except Exception as e:      # report, keep the timeline going
                self.errors.append('%r: %s' % (ev, e))
                print('quillbeam-sim: event %r failed: %s' % (ev, e),
                      file=sys.stderr, flush=True)
