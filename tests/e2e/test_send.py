"""quillbeam_send end to end: its usage text and exit statuses, the exact
message it hands to the daemon, and the packets it sends on software devices
in local mode, which must be the daemon's packets for the same line."""
import os
import socket
import subprocess
import threading

import pytest

from conftest import BUILD_DIR, PORT, QUILLBEAMD, Client, Program, binary, run

from qbsim import Sim

EXAMPLE_CODE = ('0000 0074 0017 0000 0020 0020 0040 0040 0020 0021 0020 0020 0020 0021 '
                '0020 0020 0020 0021 003F 0021 0020 001F 0020 0021 0020 0020 0020')

USAGE = (
    'quillbeam_send 0.61 Beta\n\n'
    ' Send IR codes through a Quillbeam III\n\n'
    'Usage: quillbeam_send [-n] [-sQUILLBEAM_NAME] [-bMASK] [-eEMITTER] [-dDELAY] '
    'CODE_FILE [CODE_FILE] ...\n'
    '       quillbeam_send [-n] [-sQUILLBEAM_NAME] [-bMASK] [-eEMITTER] -r PRONTO_HEX_CODE\n\n'
    ' -bMASK - Send on the emitters of a hex mask; the last digit is emitters 1 to 4\n'
    ' -dDELAY - Wait DELAY milliseconds after each code file. Default: 200\n'
    ' -eEMITTER - Send on emitter number EMITTER only (1 to 1024)\n'
    ' -r - The rest of the command line is the Pronto hex code to send\n'
    ' -sQUILLBEAM_NAME - Send from a specific Quillbeam (Firmware >=3.42 required)\n'
    " -n[HostName] - Send through the 'quillbeamd' daemon.\n"
    '      Defaults to localhost daemon if no host is specified. \n'
    "      Code files are then read by the daemon, on the daemon's host.\n\n"
    'Example: quillbeam_send -b5 -r ' + EXAMPLE_CODE + '\n')

CONNECTED = 'Connecting to quillbeamd at %s... Connected.\n'


def SEND():
    return binary('sender/quillbeam_send')


def send(args, sim=None, cwd=None, timeout=30):
    argv = [SEND()] + list(args)
    if sim is not None:
        return run(sim, argv, cwd=cwd, timeout=timeout)
    return subprocess.run(argv, cwd=cwd, text=True, capture_output=True, timeout=timeout)


# ------------------------------------------------------------ no device needed

@pytest.mark.parametrize('args', [[], ['-n'], ['-n', '-nsomehost']])
def test_usage_text_without_anything_to_send(args):
    r = send(args)
    assert (r.returncode, r.stdout, r.stderr) == (0, USAGE, '')


class Listener:
    """A stand-in daemon on 127.0.0.1:65123 that keeps what each client sent
    until the client closed."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(('127.0.0.1', PORT))
        self.sock.listen(3)
        self.sock.settimeout(10)
        self.messages = []
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        try:
            conn, _ = self.sock.accept()
        except OSError:
            return
        with conn:
            conn.settimeout(10)
            data = b''
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                data += chunk
            self.messages.append(data)

    def close(self):
        self.thread.join(15)
        self.sock.close()


@pytest.mark.parametrize('args,host,message', [
    (['-n', '-b5', '-r'] + EXAMPLE_CODE.split(), '127.0.0.1',
     'quillbeam_send -b5 -r ' + EXAMPLE_CODE),
    # -n anywhere; the host of the last one; files and options in order.
    (['-e3', 'a.txt', '-n127.0.0.1', '-d500', 'b.txt'], '127.0.0.1',
     'quillbeam_send -e3 a.txt -d500 b.txt'),
    (['-nnowhere', '-bF', '-nlocalhost', 'a.txt'], 'localhost', 'quillbeam_send -bF a.txt'),
    # One quoted argument with spaces goes as it is: the daemon splits it.
    (['-n', '-b1 -r 0000 006D 0001 0000 0010'], '127.0.0.1',
     'quillbeam_send -b1 -r 0000 006D 0001 0000 0010'),
], ids=['example', 'n-in-the-middle', 'last-host-wins', 'quoted-code'])
def test_network_mode_sends_the_line_once_with_its_nul(args, host, message):
    listener = Listener()
    try:
        r = send(args)
    finally:
        listener.close()
    assert (r.returncode, r.stdout) == (0, CONNECTED % host)
    assert listener.messages == [message.encode() + b'\0']


def test_network_mode_without_a_daemon():
    r = send(['-n', '-e1', 'a.txt'])
    assert r.returncode == 255
    assert r.stdout == ('Connecting to quillbeamd at 127.0.0.1... '
                        'Could not connect to server.\n')


@pytest.mark.parametrize('mode', [[], ['-n']])
def test_a_line_too_long_for_the_daemon_is_refused(mode):
    # "quillbeam_send" + 1637 * " 123456789" = 16384 bytes: one past the limit.
    words = ['123456789'] * 1637
    r = send(mode + words)
    assert r.returncode == 1
    assert r.stdout == 'Command line too long: 16384 bytes, at most 16383 can be sent\n'


# ------------------------------------------------------- on software devices

TV = '0000 006D 0004 0000 0156 00AB 0016 0600\n'
AMP = '0000 0068 0002 0000 0010 0020\nsecond line, never sent\n'


NAMES = {'1/2': 'Left', '1/3': 'Right'}


def two_quillbeams(sim):
    """Two devices of 4 emitters each; which one holds emitters 1-4 is the
    order in which the scan finds them (see scan_order)."""
    sim.add_quillbeam(1, 2, emitters=4, pdata={'name': 'Left'})
    sim.add_quillbeam(1, 3, emitters=4, pdata={'name': 'Right'})


def scan_order(sim):
    """Device ids in the order the program claimed them: its emitter order."""
    order = []
    for e in sim.journal.select(event='claim', result=0):
        if e['dev'] not in order:
            order.append(e['dev'])
    return order


def by_role(sim, per_dev):
    """{dev id: x} -> {'first'/'second' (scan order) or its name: x}."""
    order = scan_order(sim)
    out = {}
    for dev, x in per_dev.items():
        out[('first', 'second')[order.index(dev)]] = x
        out[NAMES[dev]] = x
    return out


def code_files(workdir):
    for name, text in (('tv.txt', TV), ('amp.txt', AMP)):
        with open(os.path.join(workdir, name), 'w') as f:
            f.write(text)


def packets(sim):
    """Transmit packets per device: {dev: [packet hex, ...]}."""
    out = {}
    for e in sim.journal.select(event='transmit'):
        out.setdefault(e['dev'], []).append(e['data'])
    return out


def words_of(sent):
    return {dev: [int.from_bytes(bytes.fromhex(p)[:4], 'little') for p in pkts]
            for dev, pkts in sent.items()}


def test_local_mode_sends_the_usage_example(sim, workdir):
    two_quillbeams(sim)
    r = send(['-b5', '-r'] + EXAMPLE_CODE.split(), sim=sim, cwd=workdir)
    assert r.returncode == 0, r.stdout + r.stderr
    tx = sim.journal.select(event='transmit')
    assert [e['dev'] for e in tx] == scan_order(sim)[:1]
    t = tx[0]
    assert (t['emitters'], t['marker'], t['n'], t['period'], t['half']) == (5, 0xFFFF, 23, 1343, 671)
    assert t['entries'][:4] == [0x8020, 0x0020, 0x8040, 0x0040]
    assert 'Transmitting command line args at 35.7kHz\n' in r.stdout


# Lines run in local mode and through the daemon on the same two devices;
# the emitter words that each device must get, by scan position or by name.
LINES = [
    ('-e6 tv.txt', {'second': [0x2]}),
    ('-bF0 -d50 tv.txt amp.txt', {'second': [0xF, 0xF]}),
    ('-b11 tv.txt missing.txt', {'first': [0x1], 'second': [0x1]}),
    ('-sRight -b3 -r ' + EXAMPLE_CODE, {'Right': [0x3]}),
    ('-b5 -r ' + EXAMPLE_CODE, {'first': [0x5]}),
]


@pytest.mark.parametrize('line,words', LINES,
                         ids=['e6', 'two-files', 'missing-file', 'named-device', 'example'])
def test_local_mode_sends_what_the_daemon_sends(tmp_path, line, words):
    local = run_on_two_quillbeams(tmp_path / 'local', lambda sim, work: local_run(sim, work, line))
    got = words_of(local)
    assert {k: got[k] for k in words if k in got} == words
    assert len(got) == 2 * len(words)  # nothing else (each device is there by position and name)
    daemon = run_on_two_quillbeams(tmp_path / 'daemon',
                                   lambda sim, work: daemon_run(sim, work, line))
    assert daemon == local


def run_on_two_quillbeams(work, body):
    """Runs body(sim, workdir) on a fresh pair of devices with the code files;
    returns the packets that each device got, by role."""
    work.mkdir()
    code_files(str(work))
    sim = Sim(journal_path=str(work / 'journal.jsonl'))
    try:
        two_quillbeams(sim)
        body(sim, str(work))
        return by_role(sim, packets(sim))
    finally:
        sim.close()


def local_run(sim, work, line):
    r = send(line.split(' '), sim=sim, cwd=work)
    assert r.returncode == 0, r.stdout + r.stderr


def daemon_run(sim, work, line):
    with Program(sim, [QUILLBEAMD(), '-d'], cwd=work) as d:
        Client().close()  # the daemon listens
        r = send(['-n'] + line.split(' '), sim=sim)
        assert r.returncode == 0, r.stdout + r.stderr
        # Lines run in order: once the marker is out, so is the line.
        r = send(['-n', '-e8', '-r', '0000 0010 0001 0000 0001'], sim=sim)
        assert r.returncode == 0, r.stdout + r.stderr
        marker = sim.journal.wait_for(event='transmit', period=185, timeout=20)[0]
        assert d.returncode is None, d.output
    sim.journal.entries.remove(marker)


def test_local_mode_refusals(sim, workdir):
    two_quillbeams(sim)
    code_files(workdir)
    r = send(['-e0', 'tv.txt'], sim=sim, cwd=workdir)
    assert (r.returncode, r.stdout.endswith('Invalid emitter number\n')) == (255, True), r.stdout
    r = send(['-sKitchen', '-b1', 'tv.txt'], sim=sim, cwd=workdir)
    assert r.returncode == 255
    assert r.stdout.endswith('Quillbeam Kitchen not found!\n'), r.stdout
    assert sim.journal.select(event='transmit') == []


def test_local_mode_without_a_quillbeam(sim, workdir):
    sim.add_device(1, 4, vid=0x046D, pid=0xC52B)
    code_files(workdir)
    r = send(['-b1', 'tv.txt'], sim=sim, cwd=workdir)
    assert r.returncode == 1
    assert r.stdout.endswith('No Quillbeams detected\n'), r.stdout


def test_local_mode_while_the_daemon_holds_the_device(sim, workdir):
    sim.add_quillbeam(1, 2)
    with Program(sim, [QUILLBEAMD(), '-d'], cwd=workdir) as d:
        d.wait_for('Found 1 Quillbeam(s):')
        Client().close()
        r = send(['-b1', '-r', '0000 006D 0001 0000 0010'], sim=sim, cwd=workdir)
    assert r.returncode == 1
    assert 'Unable to claim Quillbeam' in r.stdout, r.stdout
