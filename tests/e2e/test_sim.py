"""Self-tests of the software Quillbeam devices: qbprobe, linked against the real
libusb 0.1, talks to them, and each test checks what libusb returned and what
the device journaled."""
import errno
import json
import os
import re
import struct
import subprocess
import time

import pytest

from conftest import QBPROBE, REPO, Program, run

import qbsim


def probe(sim, *steps, timeout=20):
    r = run(sim, [QBPROBE(), *[str(s) for s in steps]], timeout=timeout)
    assert r.returncode == 0, r.stdout + r.stderr
    return r.stdout


def reads(out):
    """(result, data bytes, ms) of every 'read' line of probe output."""
    return [(int(m.group(1)), bytes.fromhex(m.group(3) or ''), float(m.group(2)))
            for m in re.finditer(r'^read ep=\w+ res=(-?\d+) ms=([\d.]+)(?: data=(\w+))?$',
                                 out, re.M)]


def writes(out):
    return [int(m) for m in re.findall(r'^write ep=\w+ len=\d+ res=(-?\d+)', out, re.M)]


# independent reading of the receive stream: packet framing and record sizes
RECORD_SIZES = {0x1F: 4, 0x20: 2, 0x21: 4, 0x22: 4, 0x23: 4, 0x24: 0}


def unpack_packets(packets):
    """Checks each packet's framing; returns the joined payload."""
    stream = b''
    for p in packets:
        n = struct.unpack_from('<H', p, 1)[0]
        assert len(p) == n + 6 and len(p) <= 64, p.hex()
        stream += p[5:5 + n]
    return stream


def parse_records(stream):
    out, i = [], 0
    while i < len(stream):
        ident = stream[i]
        size = RECORD_SIZES[ident]
        words = struct.unpack_from('<%dH' % (size // 2), stream, i + 1)
        out.append((ident, *words))
        i += 1 + size
    assert i == len(stream)
    return out


# ---------------------------------------------------------------- enumeration

def test_enumeration_busses_and_other_devices(sim):
    sim.add_quillbeam(1, 2)
    sim.add_quillbeam(1, 7)
    sim.add_device(3, 4, vid=0x046D, pid=0xC52B)
    sim.add_bus(5)                                  # a bus with no device
    out = probe(sim, 'list')
    assert 'find_busses=3 find_devices=3' in out
    eps = 'eps=01/2/64,81/2/64,02/2/64,83/2/64'
    bus1 = out.split('bus dirname=001 location=1\n')[1].split('bus ')[0]
    assert ' dev filename=002 devnum=2 id=10c4:0003 ' + eps in bus1
    assert ' dev filename=007 devnum=7 id=10c4:0003 ' + eps in bus1
    assert re.search(r'bus dirname=003 location=3\n dev filename=004 devnum=4 id=046d:c52b', out)
    assert re.search(r'bus dirname=005 location=5\n(bus|$)', out)


def test_listing_order(sim):
    # one by one: newest first on a bus, newest bus first, as on tmpfs
    sim.add_quillbeam(1, 5)
    sim.add_quillbeam(1, 2)
    sim.add_quillbeam(2, 9)
    listed = re.findall(r'bus dirname=(\d+)|dev filename=(\d+)', probe(sim, 'list'))
    assert [b or d for b, d in listed] == ['002', '009', '001', '002', '005']
    # add_many keeps the order given
    sim.add_many([{'bus': 3, 'dev': 7}, {'bus': 4, 'dev': 1}, {'bus': 3, 'dev': 4},
                  {'bus': 4, 'dev': 8, 'attached': False}])
    listed = re.findall(r'bus dirname=(\d+)|dev filename=(\d+)', probe(sim, 'list'))
    assert [b or d for b, d in listed][:5] == ['003', '007', '004', '004', '001']


def test_no_bus_at_all(sim):
    # libusb finds no usbfs directory at all, as on a machine without USB
    out = probe(sim, 'list')
    assert 'find_busses=-2 find_devices=0' in out
    assert 'bus dirname' not in out


# ---------------------------------------------------------------- status reports

@pytest.mark.parametrize('emitters,revision,template,byte5,byte6', [
    (1, 0, '0000000000000000', 0x00, 0x00),
    (32, 7, '0000000000000000', 0x1F, 0xE0),
    (4, 2, '11223344ffe01f77', 0xE3, 0x5F),    # other bits kept from the template
])
def test_status_report_fields(sim, emitters, revision, template, byte5, byte6):
    sim.add_quillbeam(1, 2, emitters=emitters, revision=revision, report=template)
    (res, data, _), = reads(probe(sim, 'open', 'claim', 0, 'read', 81, 64, 500))
    assert res == 8
    assert data[5] == byte5 and data[6] == byte6
    assert data[:5] == bytes.fromhex(template)[:5] and data[7] == bytes.fromhex(template)[7]


def test_status_modes(sim):
    sim.add_quillbeam(1, 2, status='after', status_after=3, junk_len=4, emitters=5)
    sim.add_quillbeam(1, 3, status='junk', junk_len=12)
    sim.add_quillbeam(1, 4, status='never')
    got = reads(probe(sim, 'open', '1/2', 'claim', 0, 'read', 81, 64, 500, 5))
    assert [r for r, _, _ in got] == [4, 4, 4, 8, 8]
    assert got[3][1][5] == 4
    got = reads(probe(sim, 'open', '1/3', 'claim', 0, 'read', 81, 64, 500, 3))
    assert [r for r, _, _ in got] == [12, 12, 12]
    got = reads(probe(sim, 'open', '1/4', 'claim', 0, 'read', 81, 64, 150, 2))
    assert [r for r, _, _ in got] == [-errno.ETIMEDOUT] * 2
    assert all(150 <= ms < 400 for _, _, ms in got)
    assert len(sim.journal.select(dev='1/4', event='read_timeout', ep=0x81)) == 2


# ---------------------------------------------------------------- pdata

def test_pdata_reply_and_write(sim):
    d = sim.add_quillbeam(1, 2, pdata={'name': 'Left', 'group': 'Lounge', 'order': 2, 'mode': 1})
    block = bytearray(56)
    block[1] = 9
    block[2:8] = b'Right\0'
    block[12:17] = b'Hall\0'
    block[40] = 0x5A
    out = probe(sim, 'open', 'claim', 0,
                'write', '01', '05000004', 500, 'read', 81, 64, 500,
                'write', '01', '7f03003c' + block.hex(), 500,
                'write', '01', '05000004', 500, 'read', 81, 64, 500)
    assert writes(out) == [4, 60, 4]
    (r1, first, _), (r2, second, _) = reads(out)
    assert r1 == r2 == 64
    assert first[1] == 3
    assert qbsim.Quillbeam.block_fields(first[4:60]) == {
        'order': 2, 'name': 'Left', 'group': 'Lounge', 'mode': 1}
    assert second[4:60] == bytes(block)
    w, = sim.journal.select(event='pdata_write')
    assert (w['order'], w['name'], w['group'], w['mode']) == (9, 'Right', 'Hall', 0)
    assert d.block == block
    assert len(sim.journal.select(event='pdata_request')) == 2


@pytest.mark.parametrize('pdata,want', [
    ({'answer': 'none'}, [8, 8, 8]),                        # older firmware
    ({'length': 20}, [20, 8, 8]),                           # a short reply
    ({'status_first': True}, [8, 64, 8]),                   # a report comes first
    ({'status_first': True, 'answer': 'none'}, [8, 8, 8]),
])
def test_pdata_answer_options(sim, pdata, want):
    sim.add_quillbeam(1, 2, pdata=dict(pdata, name='Box'))
    got = reads(probe(sim, 'open', 'claim', 0, 'write', '01', '05000004', 500,
                      'read', 81, 64, 500, 3))
    assert [r for r, _, _ in got] == want
    for r, data, _ in got:
        if r > 8:
            assert data[1] == 3 and data[6:9] == b'Box'


def test_pdata_reply_with_status_never(sim):
    sim.add_quillbeam(1, 2, status='never', pdata={'name': 'Quiet'})
    got = reads(probe(sim, 'open', 'claim', 0, 'write', '01', '05000004', 500,
                      'read', 81, 64, 100, 2))
    assert [r for r, _, _ in got] == [64, -errno.ETIMEDOUT]


# ---------------------------------------------------------------- transmit

def tx_packet(emitters, period, entries):
    return (struct.pack('<IHHHH', emitters, 0xFFFF, len(entries), period, period // 2) +
            struct.pack('<%dH' % len(entries), *entries))


def test_transmit_chunks_are_reassembled(sim):
    d = sim.add_quillbeam(1, 2)
    entries = [0x8000 | (i + 1) if i % 2 == 0 else 100 + i for i in range(45)]   # 102 bytes
    big = tx_packet(0x5, 1343, entries)
    small = tx_packet(0x80000000, 1262, [0x8156, 0x00AB])
    t_before = time.monotonic_ns()
    out = probe(sim, 'open', 'claim', 0, 'send', '02', big.hex(), 50,
                'send', '02', small.hex(), 50)
    assert writes(out) == [64, 38, 16]
    tx = sim.journal.wait_for(event='transmit', count=2)
    assert [t['data'] for t in tx] == [big.hex(), small.hex()]
    assert (tx[0]['emitters'], tx[0]['period'], tx[0]['half'], tx[0]['n']) == (5, 1343, 671, 45)
    assert tx[0]['durations'][:3] == [1, 101, 3]
    assert tx[1]['emitters'] == 0x80000000 and tx[1]['entries'] == [0x8156, 0x00AB]
    assert d.transmits[0]['entries'] == entries
    # the device's clock is the client's CLOCK_MONOTONIC: send times line up
    sent = [int(t) for t in re.findall(r't_ns=(\d+)', out)]
    chunks = sim.journal.select(event='write', ep=2)
    assert [c['len'] for c in chunks] == [64, 38, 16]
    assert all(t_before <= s <= c['t_ns'] for s, c in zip(sent, chunks))
    assert tx[0]['t_first_ns'] == chunks[0]['t_ns'] and tx[0]['t_ns'] == chunks[1]['t_ns']


def test_transmit_stale_partial_is_dropped(sim):
    sim.add_quillbeam(1, 2)
    pkt = tx_packet(1, 1262, list(range(0x8001, 0x8001 + 40)))   # 92 bytes
    out = probe(sim, 'open', 'claim', 0, 'write', '02', pkt[:64].hex(), 50,
                'sleep', int(qbsim.TX_STALE_S * 1000) + 100, 'send', '02', pkt.hex(), 50)
    assert writes(out) == [64, 64, 28]
    inc, = sim.journal.wait_for(event='transmit_incomplete')
    assert inc['data'] == pkt[:64].hex()
    tx, = sim.journal.select(event='transmit')
    assert tx['data'] == pkt.hex()


# ---------------------------------------------------------------- write and read faults

def test_write_faults(sim):
    sim.add_quillbeam(1, 2, fail_writes=[{'ep': 2, 'nth': [2], 'errno': 'EIO'},
                                         {'ep': 1, 'all': True, 'errno': 'ETIMEDOUT'}])
    out = probe(sim, 'open', 'claim', 0, 'write', '02', '00' * 64, 50, 'write', '02', '11' * 8, 50,
                'write', '02', '22' * 8, 50, 'write', '01', '05000004', 80)
    assert writes(out) == [64, -errno.EIO, 8, -errno.ETIMEDOUT]
    w = sim.journal.select(event='write')
    assert [e.get('errno') for e in w] == [None, errno.EIO, None, errno.ETIMEDOUT]
    assert sim.journal.select(event='write_timeout', ep=1)
    assert not sim.journal.select(event='pdata_request')      # a NAKed write is not delivered


def test_read_faults_and_delay(sim):
    sim.add_quillbeam(1, 2, fail_reads=[{'ep': 0x81, 'nth': [1], 'errno': 'EPIPE'}],
                      read_delay={0x83: 0.3})
    d = sim.get('1/2')
    d.press(records='24')
    got = reads(probe(sim, 'open', 'claim', 0, 'read', 81, 64, 500, 2, 'read', 83, 64, 1000))
    assert [r for r, _, _ in got] == [-errno.EPIPE, 8, 7]
    assert got[2][2] >= 300


# ---------------------------------------------------------------- receiver

PRONTO = ('0000 006D 000A 0000 0156 00AB 0016 0016 0016 0041 0016 0016 0016 05F7')


def test_receive_stream_from_pronto(sim):
    d = sim.add_quillbeam(1, 2)
    d.press(pronto=PRONTO, payload=7)               # small payloads split the records
    got = reads(probe(sim, 'open', 'claim', 0, 'read', 83, 64, 100, 12))
    data = [p for r, p, _ in got if r > 0]
    assert got[len(data)][0] == -errno.ETIMEDOUT    # idle after the code
    assert all(len(p) == 13 for p in data[:-1])
    recs = parse_records(unpack_packets(data))
    period = 1262                                   # 48 MHz ticks at word 006D
    words = [int(w, 16) for w in PRONTO.split()[4:]]
    want = [(0x1F, period, 0)]
    for i, w in enumerate(words):
        want.append((0x20, w) if i % 2 == 0 else (0x21, *divmod(w * period, 65535)))
    assert recs == want                              # ends on a long space: no end record
    assert words[-1] * period // 48 >= 25000
    mcu = [struct.unpack_from('<H', p, 3)[0] for p in data]
    assert mcu == sorted(mcu)


@pytest.mark.parametrize('end,tail', [
    ('auto', [(0x24,)]),
    ('none', []),
    ('record', [(0x24,)]),
    (60, [(0x21, *divmod(60 * 1000 * 48, 65535))]),
])
def test_receive_code_end(sim, end, tail):
    d = sim.add_quillbeam(1, 2)
    with Program(sim, [QBPROBE(), 'open', 'claim', 0, 'wait', 'read', 83, 64, 250, 4]) as p:
        p.wait_for('READY')
        d.press(pronto='0000 0068 0003 0000 0010 0020 0030', end=end, repeat=2, interval=0.3)
        p.write_stdin('\n')
        assert p.wait() == 0
    got = reads(p.output)
    assert [r > 0 for r, _, _ in got] == [True, False, True, False]   # idle between presses
    for r, p, _ in got[::2]:
        recs = parse_records(unpack_packets([p]))
        assert recs[:4] == [(0x1F, 1204, 0), (0x20, 0x10), (0x21, *divmod(0x20 * 1204, 65535)),
                            (0x20, 0x30)]
        assert recs[4:] == tail


def test_receive_raw_records_and_packets(sim):
    d = sim.add_quillbeam(1, 2, receive={'header': 0x42})
    d.press(records=bytes([0x1F, 0xEE, 0x04, 0, 0, 0x20, 0x10, 0, 0x24]))
    odd = bytes.fromhex('0003000700200100ff')       # one byte longer than its header says
    d.press(packets=[odd.hex()])
    got = reads(probe(sim, 'open', 'claim', 0, 'read', 83, 64, 100, 3))
    assert got[0][1] == bytes.fromhex('42' '0900' '0900' '1fee040000' '201000' '24' '00')
    assert got[1][1] == odd
    assert got[2][0] == -errno.ETIMEDOUT


def test_loopback(sim):
    a = sim.add_quillbeam(1, 2)
    b = sim.add_quillbeam(1, 3)
    sim.loopback(a, b)
    entries = [0x8020, 0x0020, 0x8040, 0x0040, 0x8020, 0x0400]
    pkt = tx_packet(0x3, 1343, entries)
    probe(sim, 'open', '1/2', 'claim', 0, 'send', '02', pkt.hex(), 50)
    sim.journal.wait_for(event='transmit', dev='1/2')
    got = reads(probe(sim, 'open', '1/3', 'claim', 0, 'read', 83, 64, 100, 2))
    recs = parse_records(unpack_packets([p for r, p, _ in got if r > 0]))
    assert recs[0] == (0x1F, 1343, 0)
    assert recs[1:-1] == [(0x20, 0x20), (0x21, *divmod(0x20 * 1343, 65535)),
                          (0x20, 0x40), (0x21, *divmod(0x40 * 1343, 65535)),
                          (0x20, 0x20), (0x21, *divmod(0x400 * 1343, 65535))]
    assert recs[-1] == (0x24,)
    assert a.pending_ir() == 0                       # one way only
    sim.loopback(a, b, on=False)
    probe(sim, 'open', '1/2', 'claim', 0, 'send', '02', pkt.hex(), 50)
    sim.journal.wait_for(event='transmit', dev='1/2', count=2)
    assert b.pending_ir() == 0


# ---------------------------------------------------------------- hot-plug and claims

@pytest.mark.parametrize('same', [False, True], ids=['new-device', 'same-device'])
def test_unplug_gives_enodev_and_reattach(sim, same):
    first = sim.add_quillbeam(1, 2, emitters=9)
    with Program(sim, [QBPROBE(), 'open', '1/2', 'claim', 0, 'wait',
                       'write', '01', '05000004', 200, 'read', 81, 64, 200,
                       'scan', 'open', '1/2', 'claim', 0, 'read', 81, 64, 200,
                       'write', '02', '00', 200]) as p:
        p.wait_for('READY')
        sim.unplug('1/2')
        # plugged in again at the same address: old handles stay dead
        again = sim.attach(first) if same else sim.add_quillbeam(1, 2, emitters=9)
        p.write_stdin('\n')
        assert p.wait() == 0
    out = p.output
    assert writes(out) == [-errno.ENODEV, 1]
    r = reads(out)
    assert r[0][0] == -errno.ENODEV
    assert r[1][0] == 8 and r[1][1][5] == 8          # the new connection is answered
    assert 'scan busses=0 devices=0' in out           # one out, one in: no net change
    assert out.count('claim=0') == 2
    assert [e['event'] for e in sim.journal.select(dev='1/2')
            if e['event'] in ('attach', 'unplug', 'claim')] == ['attach', 'claim', 'unplug',
                                                                'attach', 'claim']
    assert again.attached and not again.gone
    assert (again is first) == same


def test_detach_keeps_open_handle_working(sim):
    sim.add_quillbeam(1, 2)
    sim.add_quillbeam(2, 5, attached=False)
    with Program(sim, [QBPROBE(), 'scan', 'open', '1/2', 'claim', 0, 'wait',
                       'scan', 'list', 'read', 81, 64, 200]) as p:
        p.wait_for('READY')
        sim.detach('1/2')
        sim.attach('2/5')
        p.write_stdin('\n')
        assert p.wait() == 0
    out = p.output
    assert 'scan busses=1 devices=1' in out
    assert 'scan busses=1 devices=2' in out          # one bus new; one device in, one out
    assert 'filename=002' not in out.split('READY')[1]
    assert 'dev filename=005 devnum=5' in out
    assert reads(out)[0][0] == 8


def test_refused_claims(sim):
    sim.add_quillbeam(1, 2, claim_errno='EBUSY')
    sim.add_quillbeam(1, 3)
    out = probe(sim, 'open', '1/2', 'claim', 0)
    assert 'claim=-16 err=could not claim interface 0: Device or resource busy' in out
    with Program(sim, [QBPROBE(), 'open', '1/3', 'claim', 0, 'wait']) as holder:
        holder.wait_for('READY')
        out = probe(sim, 'open', '1/3', 'claim', 0)   # a second program is refused
        assert 'claim=-16' in out
        holder.write_stdin('\n')
        holder.wait()
    assert 'claim=0' in probe(sim, 'open', '1/3', 'claim', 0)
    assert [e['result'] for e in sim.journal.select(event='claim')] == [-16, 0, -16, 0]


# ---------------------------------------------------------------- quillbeam-sim

SIM_TOOL = os.path.join(REPO, 'tools', 'quillbeam-sim')


def run_tool(tmp_path, scenario, command, *opts, input=None, timeout=20):
    path = tmp_path / 'scenario.json'
    path.write_text(json.dumps(scenario))
    journal = tmp_path / 'run.jsonl'
    r = subprocess.run([SIM_TOOL, '-j', str(journal), *opts, str(path), '--', *map(str, command)],
                       input=input, capture_output=True, text=True, timeout=timeout)
    lines = [json.loads(x) for x in journal.read_text().splitlines()]
    return r, lines


def test_tool_runs_scenario_timeline(tmp_path):
    scenario = {
        'busses': [4],
        'devices': [{'bus': 1, 'dev': 2, 'emitters': 3, 'pdata': {'name': 'Left'},
                     'ir': [{'at': 0.2, 'pronto': '0000 006D 0002 0000 0156 00AB',
                             'end': 'record'}]},
                    {'bus': 1, 'dev': 3, 'attached': False},
                    {'bus': 2, 'dev': 9, 'vid': '0x046D', 'pid': '0xC52B'}],
        'timeline': [{'at': 0.5, 'do': 'unplug', 'device': '1/2'},
                     {'at': 0.3, 'do': 'attach', 'device': '1/3'}]}
    steps = [QBPROBE(), 'open', '1/2', 'claim', 0, 'read', 83, 64, 2000, 'sleep', 700,
             'write', '02', '00', 50, 'list']
    r, journal = run_tool(tmp_path, scenario, ['sh', '-c', '"$@"; exit 7', 'sh', *steps])
    assert r.returncode == 7, r.stdout + r.stderr
    (res, data, ms), = reads(r.stdout)
    assert res == 6 + 1 + 4 + 1 + 2 + 1 + 4 + 1
    assert parse_records(unpack_packets([data]))[-1] == (0x24,)
    assert writes(r.stdout) == [-errno.ENODEV]
    after = r.stdout.split('find_busses')[1]
    assert 'filename=003' in after and 'filename=002' not in after
    assert 'bus dirname=004' in after and 'id=046d:c52b' in after
    kinds = [(e['event'], e['dev']) for e in journal if e['event'] in
             ('attach', 'unplug', 'ir', 'claim', 'command_exit')]
    assert kinds == [('attach', '2/9'), ('attach', '1/2'), ('claim', '1/2'), ('ir', '1/2'),
                     ('attach', '1/3'), ('unplug', '1/2'), ('command_exit', None)]
    assert journal[-1]['status'] == 7
    start, = [e['t'] for e in journal if e['event'] == 'command_start']
    ir, = [e['t'] for e in journal if e['event'] == 'ir']
    read, = [e['t'] for e in journal if e['event'] == 'read']
    assert 0.2 <= ir - start < 0.4 and read >= ir       # the read waited for the press
    assert not os.path.exists(journal[0]['root'])      # the testbed's temp dir is gone


def test_tool_output_triggers_and_input(tmp_path):
    scenario = {'devices': [{'bus': 1, 'dev': 2}],
                'timeline': [{'after_output': 'READY', 'at': 0.1, 'do': 'unplug', 'device': '1/2'},
                             {'after_output': 'READY', 'do': 'input', 'text': '\n'}]}
    r, journal = run_tool(tmp_path, scenario,
                          [QBPROBE(), 'open', 'claim', 0, 'wait', 'read', 81, 64, 200])
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith('open=ok\nclaim=0\nREADY\n')
    assert reads(r.stdout)[0][0] == -errno.ENODEV


def test_tool_passes_stdin_and_stops(tmp_path):
    t0 = time.monotonic()
    r, journal = run_tool(tmp_path, {'devices': []},
                          ['sh', '-c', 'read x; echo "got $x"; exec sleep 30'],
                          '--stop-after', '0.5', input='hello\n')
    assert r.stdout == 'got hello\n'
    assert r.returncode == 128 + 15
    r, journal = run_tool(tmp_path, {'devices': []},
                          ['sh', '-c', 'trap "" TERM; while :; do sleep 0.1; done'],
                          '--stop-after', '0.3', '--kill-after', '0.3')
    assert r.returncode == 128 + 9
    assert time.monotonic() - t0 < 6
    assert journal[-1] == dict(journal[-1], event='command_exit', status=-9)


def test_tool_rejects_bad_scenario(tmp_path):
    path = tmp_path / 'bad.json'
    path.write_text('{"devices": [{"bus": 1, "dev": 2, "emitters": 40}]}')
    r = subprocess.run([SIM_TOOL, str(path), '--', 'true'], capture_output=True, text=True,
                       timeout=20)
    assert r.returncode == 125 and 'emitters' in r.stderr


def test_configure_while_running(sim):
    d = sim.add_quillbeam(1, 2, emitters=3)
    with Program(sim, [QBPROBE(), 'open', 'claim', 0, 'read', 81, 64, 200, 'wait',
                       'read', 81, 64, 200, 3, 'write', '01', '05000004', 100,
                       'read', 81, 64, 100, 2, 'write', '02', '00', 100]) as p:
        p.wait_for('READY')
        sim.apply({'do': 'set', 'device': '1/2', 'emitters': 7,
                   'status': {'mode': 'after', 'after': 1, 'junk_len': 2},
                   'pdata': {'answer': 'none'}, 'fail_writes': [{'ep': 2, 'all': True, 'errno': 'EPIPE'}]})
        p.write_stdin('\n')
        assert p.wait() == 0
    got = [r for r, _, _ in reads(p.output)]
    assert got == [8, 2, 8, 8, 8, 8]
    assert reads(p.output)[2][1][5] == 6
    assert writes(p.output) == [4, -errno.EPIPE]
    with pytest.raises(ValueError):
        d.configure(colour='red')


def test_readme_example_scenario(sim):
    text = open(os.path.join(REPO, 'tools', 'README.md')).read()
    scenario = json.loads(text.split('```json\n', 1)[1].split('```', 1)[0])
    timeline = sim.load(scenario)
    assert [e['do'] for e in timeline] == ['ir', 'attach', 'stop']
    listed = re.findall(r'dirname=(\d+)|filename=(\d+) devnum=\d+ id=(\w+:\w+)', probe(sim, 'list'))
    assert [tuple(x for x in t if x) for t in listed] == [
        ('001',), ('002', '10c4:0003'), ('003', '10c4:0003'), ('003',), ('004', '046d:c52b'),
        ('002',)]
    assert sim.get('1/3').pdata_answer == 'none' and sim.get('1/3').status_after == 3
