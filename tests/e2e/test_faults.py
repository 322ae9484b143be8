"""quillbeamd end to end under device faults: devices unplugged in the middle
of a transmit, a pdata read and a receive poll; transfers that fail part-way
through a chunked packet; a hundred attach/detach cycles without a leaked
descriptor; send lines of clients that close while codes are broadcast."""
import os
import re
import select
import socket
import threading
import time

import pytest

from conftest import QUILLBEAMD, Client, Program

NO_PDATA = 'No persistent data returned from Quillbeam - Firmware >=3.42 is required.\n'


def code(count, tag):
    """Pronto text of `count` durations; the second one tells codes apart."""
    words = [0x100, tag] + [0x10 + i for i in range(2, count)]
    return '0000 006D %04X 0000 %s' % (count // 2, ' '.join('%04X' % w for w in words))


def start(sim, *args, expect='Re-ordered Multiple Quillbeams:\n'):
    d = Program(sim, [QUILLBEAMD()] + list(args))
    d.wait_for(expect, timeout=20)
    return d


def two_targets(sim, **first):
    """Two 4-emitter devices in slots 0 (1/2: emitters 1-4) and 1 (1/3: 5-8)."""
    return sim.add_many([dict({'bus': 1, 'dev': 2, 'emitters': 4, 'pdata': {'name': 'LoadA'}}, **first),
                         {'bus': 1, 'dev': 3, 'emitters': 4, 'pdata': {'name': 'LoadB'}}])


def own_fds(pid, looks=8):
    """The daemon's descriptors that stay through `looks` looks 20 ms apart
    (the hot-plug check opens device nodes for a moment), less the unix
    sockets that the emulator's preload keeps per device node: the daemon
    makes none of its own."""
    common, unix = None, set()
    for _ in range(looks):
        now = set()
        for n in os.listdir('/proc/%d/fd' % pid):
            try:
                now.add((int(n), os.readlink('/proc/%d/fd/%s' % (pid, n))))
            except OSError:
                pass
        common = now if common is None else common & now
        tcp = set()
        for table in ('tcp', 'tcp6'):
            try:
                with open('/proc/%d/net/%s' % (pid, table)) as f:
                    for row in f.read().split('\n')[1:]:
                        parts = row.split()
                        if len(parts) > 9:
                            tcp.add('socket:[%s]' % parts[9])
            except OSError:
                pass
        # Every socket of the daemon is TCP; any other one belongs to the
        # emulator's preload, which now and then keeps one after an unplug.
        unix |= {t for _, t in now if t.startswith('socket:') and t not in tcp}
        time.sleep(0.02)
    return sorted(t for n, t in common if t not in unix)


def under_a_memory_tool(pid):
    """True under valgrind or ASan, whose own memory (shadow, quarantine)
    makes VmRSS grow whatever the program does."""
    if os.path.basename(os.readlink('/proc/%d/exe' % pid)) != 'quillbeamd':
        return True
    with open('/proc/%d/maps' % pid) as f:
        return 'libasan' in f.read()


def node_open(sim, pid, dev):
    """True while the daemon holds the device node of dev ("bus/dev"), also
    once an unplug has removed the node."""
    bus, num = (int(x) for x in dev.split('/'))
    node = '%s/dev/bus/usb/%03d/%03d' % (sim.root, bus, num)
    return any(t in (node, node + ' (deleted)') for t in own_fds(pid, looks=4))


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            pytest.fail('time-out waiting for ' + what)
        time.sleep(0.05)


def transmits(sim, dev, tag=None):
    return [e for e in sim.journal.select(event='transmit', dev=dev)
            if tag is None or e['durations'][1:2] == [tag]]


def test_a_line_survives_its_client_closing_while_codes_are_broadcast(sim):
    # A client that sends a line and closes at once, with codes that reached
    # it unread, is reset by its own stack; the daemon's next broadcast then
    # fails on it. The line must still run. Codes wait on both receivers all
    # the time, so no receive poll waits for its time-out.
    devices = two_targets(sim)
    stop = threading.Event()

    def press():
        k = 0
        while not stop.is_set():
            for dev in devices:
                if dev.pending_ir() < 2:
                    k += 1
                    dev.press(pronto='0000 006D 0002 0000 %04X 0010 0020 0010' % (0x100 + k % 0xF00))
            time.sleep(0.005)

    presser = threading.Thread(target=press, daemon=True)
    with start(sim, '-v') as d, Client() as rec:
        rec.send_line('quillbeam_record FAULTS ')
        presser.start()
        try:
            rec.recv_message()
            for n in range(1, 31):
                s = socket.create_connection(('127.0.0.1', 65123), timeout=10)
                assert select.select([s], [], [], 10)[0], 'no code reached the client'
                s.sendall(('quillbeam_send -e1 -r %s' % code(4, n)).encode() + b'\0')
                s.close()
            wait_until(lambda: len(transmits(sim, '1/2')) >= 30, 20,
                       '30 transmits, have %d' % len(transmits(sim, '1/2')))
        finally:
            stop.set()
            presser.join(5)
        time.sleep(0.3)
        assert sorted(e['durations'][1] for e in transmits(sim, '1/2')) == list(range(1, 31))
        assert d.returncode is None


def test_unplug_in_the_middle_of_a_transmit(sim):
    # The first device takes a chunk, then NAKs (each chunk waits its 50 ms),
    # and is unplugged meanwhile: the rest of its chunks fail, the second
    # device still gets its packet whole, and the daemon closes the first.
    a, b = two_targets(sim, fail_writes=[{'ep': 2, 'from': 2, 'errno': 'ETIMEDOUT'}])
    long_code = code(1000, 1)       # 2012 bytes: 32 chunks
    with start(sim, '-v') as d:
        pid = d.proc.pid
        assert node_open(sim, pid, '1/2')
        with Client() as c:
            c.send_line('quillbeam_send -b11 -r ' + long_code)
        sim.journal.wait_for(event='write', dev='1/2', ep=2, count=3, timeout=10)
        sim.unplug(a)
        sim.journal.wait_for(event='transmit', dev='1/3', timeout=10)
        got = transmits(sim, '1/3', tag=1)
        assert len(got) == 1 and got[0]['emitters'] == 0x1 and got[0]['n'] == 1000
        assert transmits(sim, '1/2') == []
        wait_until(lambda: not node_open(sim, pid, '1/2'), 5, 'the unplugged device to be closed')

        # Later lines reach the second device under the same numbers and
        # nothing else; back again, the first device is open but has no slot.
        with Client() as c:
            c.send_line('quillbeam_send -b11 -r ' + code(6, 2))
        sim.journal.wait_for(event='transmit', dev='1/3', count=2, timeout=10)
        sim.attach(a)
        wait_until(lambda: node_open(sim, pid, '1/2'), 10, 'the re-plugged device to be opened')
        with Client() as c:
            c.send_line('quillbeam_send -b11 -r ' + code(6, 3))
        sim.journal.wait_for(event='transmit', dev='1/3', count=3, timeout=10)
        time.sleep(0.3)
        assert [e['emitters'] for e in transmits(sim, '1/3')] == [0x1, 0x1, 0x1]
        assert transmits(sim, '1/2') == []
        assert d.returncode is None


@pytest.mark.parametrize('failing,errno_name', [
    ([1], 'EIO'),
    ([3], 'EIO'),
    ([5], 'EPIPE'),
    ([2, 3], 'ETIMEDOUT'),
])
def test_transfer_fails_part_way_through_a_packet(sim, failing, errno_name):
    # Every chunk is still attempted, the other device's packet is whole, the
    # failing device is kept and its next packet arrives whole.
    a, b = two_targets(sim)
    with start(sim, '-v') as d:
        a.configure(fail_writes=[{'ep': 2, 'nth': failing, 'errno': errno_name}])
        with Client() as c:
            c.send_line('quillbeam_send -b11 -r ' + code(150, 1))     # 312 bytes: 5 chunks
        sim.journal.wait_for(event='transmit', dev='1/3', timeout=10)
        time.sleep(0.4)         # the device drops a part packet that goes stale
        writes = sim.journal.select(event='write', dev='1/2', ep=2)
        assert len(writes) == 5
        assert [i + 1 for i, e in enumerate(writes) if 'errno' in e] == failing
        assert len(transmits(sim, '1/3', tag=1)) == 1
        assert transmits(sim, '1/2', tag=1) == []

        with Client() as c:
            c.send_line('quillbeam_send -b11 -r ' + code(150, 2))
        # (After a lost first chunk the device took the next ones for a short
        # packet of their own: only whole codes are looked at.)
        wait_until(lambda: transmits(sim, '1/2', tag=2), 10, 'the next packet')
        time.sleep(0.2)
        got = [e for e in transmits(sim, '1/2') if e['n'] == 150]
        assert len(got) == 1 and got[0]['durations'][1] == 2 and got[0]['emitters'] == 0x1
        assert node_open(sim, d.proc.pid, '1/2')
        assert d.returncode is None


def test_unplug_while_a_send_line_reads_pdata(sim):
    # The line names the second device; the daemon asks the first for its
    # block on the way, and that device goes while the reply is awaited.
    a, b = two_targets(sim)
    line = 'quillbeam_send -e1 -sLoadB -r ' + code(4, 9)
    with start(sim, '-v') as d:
        a.configure(read_delay={'0x81': 1.0})
        with Client() as c:
            c.send_line(line)
        sim.journal.wait_for(event='pdata_request', dev='1/2', timeout=10)
        sim.unplug(a)
        d.wait_for(NO_PDATA)
        wait_until(lambda: not node_open(sim, d.proc.pid, '1/2'), 5, 'the unplugged device to be closed')
        assert sim.journal.select(event='transmit') == []
        with Client() as c:
            c.send_line(line)
        sim.journal.wait_for(event='transmit', dev='1/3', timeout=10)
        assert [e['emitters'] for e in sim.journal.select(event='transmit')] == [0x1]
        assert d.returncode is None


def test_unplug_while_the_start_up_selection_reads_pdata(sim):
    # A block that cannot be read while the names are applied ends the daemon.
    sim.add_many([{'bus': 1, 'dev': 2, 'emitters': 4, 'pdata': {'name': 'LoadA'},
                   'read_delay': {'0x81': 0.6}},
                  {'bus': 1, 'dev': 3, 'emitters': 4, 'pdata': {'name': 'LoadB'}}])
    d = Program(sim, [QUILLBEAMD(), '-v', '-sLoadB'])
    sim.journal.wait_for(event='pdata_request', dev='1/2', timeout=20)
    sim.unplug('1/2')
    assert d.wait(20) == 1
    assert d.output == ('Found 2 Quillbeam(s):\nQuillbeam 1 has 4 emitters.\n'
                        'Quillbeam 2 has 4 emitters.\n' + NO_PDATA)


def test_unplug_during_a_receive_poll(sim):
    # With a record client the daemon waits up to 5 s on each idle receiver.
    # libusb 0.1 goes on reaping an unplugged device's read until that
    # time-out, which keeps a device; the hot-plug check that follows closes
    # it, and the record client goes on getting the other device's codes.
    a, b = two_targets(sim)
    with start(sim, '-v') as d, Client() as rec:
        pid = d.proc.pid
        rec.send_line('quillbeam_record FAULTS ')
        time.sleep(1.0)         # the first poll now waits on the first device
        sim.unplug(a)
        wait_until(lambda: not node_open(sim, pid, '1/2'), 8, 'the device to be closed')

        texts = []
        for n in (1, 2):
            b.press(pronto='0000 006D 0002 0000 %04X 0010 0030 0010' % (0x200 + n))
            texts.append(rec.recv_message(timeout=12))
        assert [t.split()[4] for t in texts] == [b'0201', b'0202']
        assert all(t.endswith(b' \n') and len(t.split()) == 8 for t in texts)

        sim.attach(a)
        wait_until(lambda: node_open(sim, pid, '1/2'), 15, 'the re-plugged device to be opened')
        a.press(pronto='0000 006D 0002 0000 0300 0010 0030 0010')
        assert rec.recv_message(timeout=15).split()[4] == b'0300'
        assert d.returncode is None


def test_hundred_attach_detach_cycles_leave_no_descriptor(sim):
    sim.add_quillbeam(1, 2, emitters=4)
    plugged = sim.add_quillbeam(1, 5, emitters=2, attached=False)
    with start(sim, '-v', expect='Quillbeam 1 has 4 emitters.\n') as d:
        pid = d.proc.pid
        rss = []

        def rss_kb():
            with open('/proc/%d/status' % pid) as f:
                return int(re.search(r'VmRSS:\s+(\d+)', f.read()).group(1))

        with Client():          # listening: the server is up
            pass
        d.wait_for('New connection')
        time.sleep(0.5)         # and has closed that client again
        base = own_fds(pid)
        for cycle in range(100):
            claims = len(sim.journal.select(event='claim', dev='1/5'))
            sim.attach(plugged)
            wait_until(lambda: len(sim.journal.select(event='claim', dev='1/5')) > claims, 10,
                       'the claim of cycle %d' % cycle)
            if cycle % 2:
                sim.unplug(plugged)
            else:
                sim.detach(plugged)     # its handle would still work
            wait_until(lambda: not node_open(sim, pid, '1/5'), 10, 'the close of cycle %d' % cycle)
            if cycle in (9, 99):
                rss.append(rss_kb())
        assert own_fds(pid) == base
        if not under_a_memory_tool(pid):
            assert rss[1] - rss[0] <= 64, 'VmRSS %d kB after 10 cycles, %d kB after 100' % tuple(rss)
        assert d.output.count('Re-ordered Multiple Quillbeams:\n') == 100
        assert d.returncode is None
