"""quillbeamd end to end: the real daemon on the real libusb 0.1 under software
Quillbeams; exact output and exit statuses of its command line, start-up,
hot-plug and name selection."""
import errno
import subprocess
import threading
import time

import pytest

from conftest import QUILLBEAMD, Client, Program, run

USAGE = (
    "quillbeamd 0.61 Beta\n\n"
    " Daemon for programs to send and receive from Quillbeam III's via Pipes and TCP/IP\n\n"
    "Usage: quillbeamd [-d] [-v] [-sQUILLBEAM_NAME] [-sQUILLBEAM_NAME2] ...\n\n"
    " Run with -d or -v to setup network and pipe servers.\n"
    " -d - run as a daemon\n"
    " -v - Verbose - do not daemonize; display all activity\n"
    " -sQUILLBEAM_NAME - Use only specific Quillbeams (Firmware >=3.42 required)\n\n"
    "TCP/IP Networking: quillbeamd accepts TCP connections on port 65123\n"
    "  Simply use quillbeam_record and quillbeam_send in network mode (with the -n switch)\n"
    "  to use quillbeamd remotely\n\n"
    "Pipes: quillbeamd uses two pipes by default:\n"
    "  /tmp/quillbeam_tx: Create with 'mkfifo /tmp/quillbeam_tx'\n"
    "    To use this tx pipe, send a quillbeam_send command line to the pipe. \n"
    "    Example:  \n"
    "    echo \"quillbeam_send -b5 -r 0000 0074 0017 0000 0020 0020 0040 0040 0020 0021 0020 0020 "
    "0020 0021 0020 0020 0020 0021 003F 0021 0020 001F 0020 0021 0020 0020 0020\" > /tmp/quillbeam_tx\n"
    "  quillbeam_rx: Create with 'mkfifo /tmp/quillbeam_rx'\n"
    "    To use this rx pipe, simply read the pipe to see the hex code data. \n"
    "    Example:  \n"
    "    cat /tmp/quillbeam_rx\n")

EXAMPLE_LINE = ("quillbeam_send -b5 -r 0000 0074 0017 0000 0020 0020 0040 0040 0020 0021 0020 0020 "
                "0020 0021 0020 0020 0020 0021 003F 0021 0020 001F 0020 0021 0020 0020 0020")


@pytest.mark.parametrize('args,prefix,status', [
    ([], '', 0),
    (['-sTV', '-sAMP'], '', 0),
    (['plain', 'words'], '', 0),
    (['-x'], 'Unknown command line argument x\n', 255),
    (['-'], 'Unknown command line argument \0\n', 255),
    (['-d', '-q'], 'Unknown command line argument q\n', 255),
    (['-V'], 'Unknown command line argument V\n', 255),
])
def test_command_lines_that_do_not_start(sim, args, prefix, status):
    sim.add_quillbeam(1, 2, emitters=4)
    r = run(sim, [QUILLBEAMD()] + args)
    assert r.stdout == prefix + USAGE
    assert r.returncode == status
    assert r.stderr == ''
    # Nothing was opened or claimed.
    assert sim.journal.select(event='claim') == []


def claim_order(sim):
    return [e['dev'] for e in sim.journal.select(event='claim')]


def listing(counts):
    """The device listing for records with these emitter counts, in order."""
    out = 'Re-ordered Multiple Quillbeams:\n'
    first = 1
    for i, c in enumerate(counts):
        out += ' Quillbeam Index: %d (Type: 0, Revision: 0), Emitters #%d-%d\n' % (i, first, first + c - 1)
        first += c
    return out


def start(sim, *args, expect):
    d = Program(sim, [QUILLBEAMD()] + list(args))
    d.wait_for(expect, timeout=20)
    return d


def test_no_usb_at_all(sim):
    # Debian's libusb 0.1 gives -2 from usb_find_busses without usbfs; the
    # daemon goes on, says there is no device, and still serves clients.
    with start(sim, '-v', expect='No devices found!\n') as d:
        with Client() as c:
            c.send_line('quillbeam_send -e1 -r 0000 006D 0001 0000 0010 0010')
        d.wait_for('Encoded 2 signals.\n')
        assert d.output.startswith('No devices found!\nNew connection from (127.0.0.1 , ')
        assert d.returncode is None


def test_only_other_usb_devices(sim):
    sim.add_device(1, 2, vid=0x046D, pid=0xC52B)
    with start(sim, '-d', expect='Found 0 Quillbeam(s):\n') as d:
        time.sleep(0.3)
        assert d.output == 'Found 0 Quillbeam(s):\n'
        assert sim.journal.select(event='claim') == []


@pytest.mark.parametrize('places', [
    [(1, 2)],
    [(1, 2), (1, 7)],
    [(1, 2), (3, 4)],
])
def test_start_up_with_quillbeams(sim, places):
    counts = {}
    for n, (bus, dev) in enumerate(places):
        counts['%d/%d' % (bus, dev)] = 4 + 4 * n
        sim.add_quillbeam(bus, dev, emitters=4 + 4 * n, revision=n)
    sim.add_device(2, 9, vid=0x046D, pid=0xC52B)
    with start(sim, '-v', expect='Found %d Quillbeam(s):\n' % len(places)) as d:
        time.sleep(0.5)
        order = claim_order(sim)
        assert sorted(order) == sorted(counts)
        want = 'Found %d Quillbeam(s):\n' % len(places)
        for slot, dev in enumerate(order):
            want += 'Quillbeam %d has %d emitters.\n' % (slot + 1, counts[dev])
        if len(places) > 1:
            want += 'Re-ordered Multiple Quillbeams:\n'
            first = 1
            for i, dev in enumerate(order):
                c = counts[dev]
                want += ' Quillbeam Index: %d (Type: 0, Revision: %d), Emitters #%d-%d\n' % (
                    i, places.index(tuple(map(int, dev.split('/')))), first, first + c - 1)
                first += c
        assert d.output == want


def test_hot_plug_while_running(sim):
    a = sim.add_quillbeam(1, 2, emitters=8)
    b = sim.add_quillbeam(1, 3, emitters=8)
    c = sim.add_quillbeam(1, 4, emitters=4, attached=False)
    with start(sim, '-v', expect=listing([8, 8])) as d:
        first, second = claim_order(sim)
        base = d.output

        # Attached: a third record at the tail, listed again.
        sim.attach(c)
        d.wait_for(listing([8, 8, 4]))

        # The first slot's device is unplugged: released, closed, removed.
        sim.unplug(first)
        d.wait_for(listing([8, 4]))
        assert d.output == base + listing([8, 8, 4]) + listing([8, 4])

        # Slots and numbering are unchanged: emitter 9 is still the second
        # device's emitter 1; nothing goes to the closed slot or to the
        # hot-plugged device, which has no slot.
        with Client() as cl:
            cl.send_line('quillbeam_send -b101 -r 0000 006D 0001 0000 0010 0010')
        sim.journal.wait_for(event='transmit', dev=second)
        time.sleep(0.3)
        sent = sim.journal.select(event='transmit')
        assert [(e['dev'], e['emitters']) for e in sent] == [(second, 0x01)]
        assert d.returncode is None


def test_hot_plug_is_noticed_while_a_client_keeps_the_daemon_busy(sim):
    # Lines every 20 ms: no wait of the main loop ever runs out, so the
    # daemon is never idle while the devices come and go.
    sim.add_quillbeam(1, 2, emitters=4)
    sim.add_quillbeam(1, 3, emitters=4)
    late = sim.add_quillbeam(1, 5, emitters=2, attached=False)
    stop = threading.Event()
    sent = []

    def keep_sending(cl):
        while not stop.is_set():
            cl.send_line('quillbeam_send -e1 -r 0000 006D 0001 0000 0010 %04X' % (0x100 + len(sent)))
            sent.append(1)
            time.sleep(0.02)

    with start(sim, '-v', expect=listing([4, 4])) as d:
        first = claim_order(sim)[0]
        with Client() as cl:
            sender = threading.Thread(target=keep_sending, args=(cl,))
            sender.start()
            try:
                sim.journal.wait_for(event='transmit', dev=first)
                sim.attach(late)
                d.wait_for(listing([4, 4, 2]), timeout=10)
                sim.unplug(late)
                d.wait_for(listing([4, 4]), timeout=10, count=2)
            finally:
                stop.set()
                sender.join()
        time.sleep(0.3)
        heard = sim.journal.select(event='transmit', dev=first)
        assert len(heard) == len(sent), 'every line reached the device'
        assert d.returncode is None


def test_reattached_with_a_new_number_in_one_rescan(sim):
    a = sim.add_quillbeam(1, 2, emitters=4)
    b = sim.add_quillbeam(1, 3, emitters=4)
    moved = sim.add_quillbeam(1, 9, emitters=6, attached=False)
    with start(sim, '-v', expect=listing([4, 4])) as d:
        first, second = claim_order(sim)
        with sim.lock:          # both changes before the daemon's next check
            sim.unplug(first)
            sim.attach(moved)
        d.wait_for(listing([4, 6]))
        time.sleep(0.3)
        # One rescan: the listing is printed once, not once per change.
        assert d.output.count('Re-ordered Multiple Quillbeams:\n') == 2


def test_a_device_still_attached_is_never_dropped_by_a_rescan(sim):
    sim.add_quillbeam(1, 2, emitters=4)
    sim.add_quillbeam(12, 3, emitters=4)
    other = sim.add_device(1, 5, vid=0x046D, pid=0xC52B, attached=False)
    with start(sim, '-v', expect=listing([4, 4])) as d:
        sim.attach(other)       # a change on the bus makes the daemon rescan
        time.sleep(0.6)
        sim.detach(other)
        time.sleep(0.6)
        assert d.output.count('Re-ordered') == 1
        assert sim.journal.select(event='release') == []
        assert len(sim.journal.select(event='claim')) == 2


def test_refused_claim_at_start_up(sim):
    sim.add_quillbeam(1, 2, emitters=4, claim_errno='EBUSY')
    r = run(sim, [QUILLBEAMD(), '-v'], timeout=30)
    assert r.stdout == ' Unable to claim Quillbeam (-16).\n'
    assert r.returncode == 1


def test_refused_claim_at_a_rescan(sim):
    sim.add_quillbeam(1, 2, emitters=4)
    late = sim.add_quillbeam(1, 3, emitters=4, claim_errno='EACCES', attached=False)
    d = start(sim, '-v', expect='Quillbeam 1 has 4 emitters.\n')
    sim.attach(late)
    assert d.wait(10) == 1
    assert d.output == 'Found 1 Quillbeam(s):\nQuillbeam 1 has 4 emitters.\n Unable to claim Quillbeam (-13).\n'


def test_name_selection_keeps_only_the_named_devices(sim):
    sim.add_quillbeam(1, 2, emitters=4, pdata={'name': 'TV'})
    sim.add_quillbeam(1, 3, emitters=8, pdata={'name': 'Amp'})
    sim.add_quillbeam(1, 4, emitters=2, pdata={'name': 'TV2'})
    with start(sim, '-v', '-sAmp', '-sDVD', expect="Warning, did not find a Quillbeam named 'DVD'\n") as d:
        order = claim_order(sim)
        counts = {'1/2': 4, '1/3': 8, '1/4': 2}
        want = 'Found 3 Quillbeam(s):\n' + ''.join(
            'Quillbeam %d has %d emitters.\n' % (i + 1, counts[dev]) for i, dev in enumerate(order))
        want += "Warning, did not find a Quillbeam named 'DVD'\n"
        time.sleep(0.3)
        assert d.output == want
        released = sorted(e['dev'] for e in sim.journal.select(event='release'))
        assert released == ['1/2', '1/4']
        # Only the kept device is sent to, on its own emitter numbers.
        amp_first = 1 + sum(counts[dev] for dev in order[:order.index('1/3')])
        with Client() as c:
            c.send_line('quillbeam_send -e%d -r 0000 006D 0001 0000 0010 0010' % amp_first)
        sim.journal.wait_for(event='transmit', dev='1/3')
        assert [e['dev'] for e in sim.journal.select(event='transmit')] == ['1/3']


def test_usage_example_reaches_the_right_emitters(sim):
    sim.add_quillbeam(1, 2, emitters=16)
    sim.add_quillbeam(1, 3, emitters=8)
    with start(sim, '-v', expect='Re-ordered') as d:
        order = claim_order(sim)
        with Client() as c:
            c.send_line(EXAMPLE_LINE)
        first = sim.journal.wait_for(event='transmit')[0]
        time.sleep(0.3)
        sent = sim.journal.select(event='transmit')
        # Emitters 1 and 3 are the first slot's own 1 and 3, whatever its size.
        assert [(e['dev'], e['emitters']) for e in sent] == [(order[0], 0x0005)]
        assert first['period'] == 1343 and first['half'] == 671 and first['n'] == 23
        assert first['entries'][:4] == [0x8020, 0x0020, 0x8040, 0x0040]
        d.wait_for('Transmitting command line args at 35.7kHz\nEncoded 23 signals.\n')


def test_a_code_sent_through_the_daemon_is_heard_back(sim):
    """IR loopback: what one device transmits, another one's receiver hears;
    the daemon streams the rebuilt code to its record client."""
    a = sim.add_quillbeam(1, 2, emitters=4)
    b = sim.add_quillbeam(1, 3, emitters=4)
    sim.loopback(a, b)
    sent = '0000 006D 0008 0000 0156 00AB 0016 0016 0016 0040 0016 05F7'
    with start(sim, '-v', expect='Re-ordered') as d:
        order = claim_order(sim)
        first_emitter = 1 + 4 * order.index('1/2')
        with Client() as rec, Client() as tx:
            # Both connect first: once a record client exists, each pass
            # also waits up to 5 s in every idle device's receive read.
            d.wait_for('New connection from', count=2)
            rec.send_line('quillbeam_record ')
            tx.send_line('quillbeam_send -e%d -r %s' % (first_emitter, sent))
            heard = rec.recv_message(timeout=30).decode()
    assert heard.endswith(' \n')
    words = [int(w, 16) for w in heard.split()]
    orig = [int(w, 16) for w in sent.split()]
    # The receiver measures the carrier in whole microseconds per cycle, so
    # the frequency may come out up to one part in 26 (at 38 kHz) higher: the
    # frequency word is at most 5 % lower, never higher.
    assert words[0] == 0 and words[3] == 0
    assert 0.95 * orig[1] <= words[1] <= orig[1]
    assert words[2] == len(orig) - 4 == len(words) - 4
    # Bursts come back exactly; a space (and the final gap) goes through whole
    # ticks and whole microseconds, losing less than one carrier cycle.
    for i, (got, want) in enumerate(zip(words[4:], orig[4:])):
        if i % 2 == 0:
            assert got == want, heard
        else:
            assert want - 1 <= got <= want, heard


def test_hot_plug_while_clients_are_connected(sim):
    a = sim.add_quillbeam(1, 2, emitters=4)
    late = sim.add_quillbeam(2, 7, emitters=2, attached=False)
    with start(sim, '-v', expect='Quillbeam 1 has 4 emitters.\n') as d:
        with Client() as rec, Client() as idle:
            d.wait_for('New connection from', count=2)
            rec.send_line('quillbeam_record ')
            sim.attach(late)
            d.wait_for(listing([4, 2]), timeout=20)
            # The hot-plugged device has no transmit slot but is polled for
            # received IR like the others.
            late.press(pronto='0000 006D 0004 0000 0156 00AB 0016 05F7')
            assert rec.recv_message(timeout=30) == b'0000 006B 0004 0000 0156 00AA 0016 05F6 \n'
            assert idle.recv_message(timeout=5) == b'0000 006B 0004 0000 0156 00AA 0016 05F6 \n'
            sim.unplug(a)
            d.wait_for('Re-ordered', count=1)
            late.press(pronto='0000 006D 0004 0000 0100 0080 0020 05F7')
            assert rec.recv_message(timeout=30) == b'0000 006B 0004 0000 0100 007F 0020 05F6 \n'
        assert d.returncode is None
