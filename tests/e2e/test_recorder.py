"""quillbeam_record end to end: local recording on the real libusb 0.1 under
software Quillbeams, and network recording through the real quillbeamd (or a
stand-in daemon where the test must control what TCP delivers)."""
import os
import socket
import threading
import time

import pytest

from conftest import QUILLBEAMD, QUILLBEAM_RECORD, Client, Program, run

REMOTE = '0000 006D 0004 0000 0156 00AB 0016 05F7'
# What the receiver rebuilds from REMOTE: the carrier goes through whole
# microseconds per cycle (0x6D becomes 0x6B) and spaces through whole
# microseconds (0xAB becomes 0xAA); the last space ends the code as its gap.
HEARD = '0000 006B 0004 0000 0156 00AA 0016 05F6 \n'
REMOTE2 = '0000 006D 0004 0000 0100 0080 0020 05F7'
HEARD2 = '0000 006B 0004 0000 0100 007F 0020 05F6 \n'
LEARN_PROMPT = ("Press the button on your remote a few times until the IR codes look 'stable'. \n"
                "Press 'enter' on the keyboard to save the most recent IR code to the file.\n")

USAGE = (
    "quillbeam_record 0.61 Beta\n\n"
    " Record IR codes from a Quillbeam III\n\n"
    "Usage: quillbeam_record [-n] [-sQUILLBEAM_NAME] [-gGAP_SIZE] BUTTON_NAME [BUTTON_NAME] ...\n"
    "       quillbeam_record [-n] [-sQUILLBEAM_NAME] [-gGAP_SIZE] -d\n\n"
    " -gGAP_SIZE - in microseconds (us): calibrate the recorder to distinguish between repeat signals. Default: 50000\n"
    "            - If -g is not specified, quillbeam_record will try to determine it.\n"
    " -d - Display Hex String only, do not save to file.\n"
    " -sQUILLBEAM_NAME - Record from a specific Quillbeam (Firmware >=3.42 required)\n"
    " -n[HostName] - Record from a Quillbeam via the 'quillbeamd' daemon.\n"
    "      Defaults to localhost daemon if no host is specified. \n")


def test_usage(sim):
    r = run(sim, [QUILLBEAM_RECORD()])
    assert (r.stdout, r.returncode) == (USAGE, 0)


@pytest.mark.parametrize('args,want,status', [
    (['-g999', 'A'], 'Recording A ...\nquillbeam_record 0.61 Beta\n\nFound 1 Quillbeam(s):\n'
                     'Please specify a larger gap size: 999 is too small\n', 255),
    (['-gabc', 'A'], 'Recording A ...\nquillbeam_record 0.61 Beta\n\nFound 1 Quillbeam(s):\n'
                     'Please specify a larger gap size: 0 is too small\n', 255),
    (['A', '-d'], 'Recording A ...\nquillbeam_record 0.61 Beta\n\nFound 1 Quillbeam(s):\n'
                  'Do not specify a filename if you want to display codes with -d.\n', 255),
    (['-sNoSuch', 'A'], 'Recording A ...\nquillbeam_record 0.61 Beta\n\nFound 1 Quillbeam(s):\n'
                        'Quillbeam NoSuch not found!\n', 255),
])
def test_local_option_errors(sim, workdir, args, want, status):
    sim.add_quillbeam(1, 2, emitters=4, pdata={'name': 'TV'})
    r = run(sim, [QUILLBEAM_RECORD()] + args, cwd=workdir, input='')
    assert r.stdout == want
    assert r.returncode == status
    assert os.listdir(workdir) == []


def test_no_device(sim, workdir):
    r = run(sim, [QUILLBEAM_RECORD(), 'A'], cwd=workdir, input='')
    assert r.stdout == 'Recording A ...\nquillbeam_record 0.61 Beta\n\nNo devices found!\nNo Quillbeams detected\n'
    assert r.returncode == 1


def test_local_recording_of_two_buttons(sim, workdir):
    dev = sim.add_quillbeam(1, 2, emitters=4)
    with Program(sim, [QUILLBEAM_RECORD(), '-g60000', '-x', 'A', 'B'], cwd=workdir) as r:
        r.wait_for('Recording A ...\n', count=2)
        dev.press(pronto=REMOTE, repeat=3, interval=0.2)
        r.wait_for(HEARD, count=3)
        r.write_stdin('\n')
        r.wait_for('Saved A.\n')
        r.wait_for('Recording B ...\n', count=2)
        dev.press(pronto=REMOTE2)
        r.wait_for(HEARD2)
        r.write_stdin('\n')
        assert r.wait(15) == 0
        line_a = "Code at 38.74kHz, gap 40.1 ms (Press 'Enter' to write to 'A'): " + HEARD
        line_b = "Code at 38.74kHz, gap 40.1 ms (Press 'Enter' to write to 'B'): " + HEARD2
        assert r.output == ('Recording A ...\nRecording B ...\nquillbeam_record 0.61 Beta\n\n'
                            'Found 1 Quillbeam(s):\n'
                            'Setting gap size to 60000\n'
                            'Unknown command line argument x\n'
                            'Recording A ...\n' + LEARN_PROMPT + line_a * 3 + 'Saved A.\n'
                            'Recording B ...\n' + LEARN_PROMPT + line_b + 'Saved B.\n')
    with open(os.path.join(workdir, 'A')) as f:
        assert f.read() == HEARD
    with open(os.path.join(workdir, 'B')) as f:
        assert f.read() == HEARD2
    assert sorted(os.listdir(workdir)) == ['A', 'B']


def test_local_display_mode_writes_no_file(sim, workdir):
    dev = sim.add_quillbeam(1, 2, emitters=4)
    with Program(sim, [QUILLBEAM_RECORD(), '-d'], cwd=workdir) as r:
        r.wait_for("Press buttons on your remote now, and press 'enter' (or Ctrl+C) on the keyboard to quit.\n")
        dev.press(pronto=REMOTE)
        r.wait_for('Code at 38.74kHz (gap 40.1 ms): ' + HEARD)
        r.write_stdin('\n')
        assert r.wait(15) == 0
    assert os.listdir(workdir) == []


def test_no_press_then_enter_saves_nothing(sim, workdir):
    sim.add_quillbeam(1, 2, emitters=4)
    with Program(sim, [QUILLBEAM_RECORD(), 'A'], cwd=workdir) as r:
        r.wait_for(LEARN_PROMPT)
        r.write_stdin('\n')
        r.wait_for('Saved A.\n', timeout=15)
        assert r.wait(10) == 0
    assert os.listdir(workdir) == []


# ---- network mode -----------------------------------------------------------

def daemon(sim, *args):
    """quillbeamd -v, returned once its server accepts connections."""
    d = Program(sim, [QUILLBEAMD(), '-v'] + list(args))
    with Client(timeout=20):
        pass
    d.wait_for('New connection from (127.0.0.1 , ')
    return d


def test_recording_through_the_daemon(sim, workdir):
    dev = sim.add_quillbeam(1, 2, emitters=4)
    with daemon(sim) as d:
        with Program(sim, [QUILLBEAM_RECORD(), '-n', '-g60000', 'TV_POWER'], cwd=workdir) as r:
            r.wait_for('Press <enter> to accept code\n')
            d.wait_for('New connection from (127.0.0.1 , ', count=2)
            time.sleep(0.3)
            dev.press(pronto=REMOTE)
            r.wait_for(HEARD)
            dev.press(pronto=REMOTE2)
            r.wait_for(HEARD2)
            r.write_stdin('\n')
            assert r.wait(10) == 0
            assert r.output == (
                'Connecting to quillbeamd at 127.0.0.1... Connected.\n'
                'Recording TV_POWER ...\n'
                'Press <enter> to accept code\n'
                "Code at 38.74kHz (Press 'Enter' to write to 'TV_POWER'): " + HEARD +
                "Code at 38.74kHz (Press 'Enter' to write to 'TV_POWER'): " + HEARD2)
        with open(os.path.join(workdir, 'TV_POWER')) as f:
            assert f.read() == HEARD2
        # The record client left; the daemon lives on and keeps the device.
        assert d.returncode is None
        assert sim.journal.select(event='release') == []


def test_network_display_only(sim, workdir):
    dev = sim.add_quillbeam(1, 2, emitters=4)
    with daemon(sim):
        with Program(sim, [QUILLBEAM_RECORD(), '-n', '-d'], cwd=workdir) as r:
            r.wait_for('IR codes from network Quillbeam (press <enter> or <Ctrl+C> to quit:\n')
            time.sleep(0.3)
            dev.press(pronto=REMOTE)
            r.wait_for('Code at 38.74kHz: ' + HEARD)
            r.write_stdin('\n')
            assert r.wait(10) == 0
    assert os.listdir(workdir) == []


def test_network_button_after_display_option(sim, workdir):
    sim.add_quillbeam(1, 2, emitters=4)
    with daemon(sim) as d:
        r = run(sim, [QUILLBEAM_RECORD(), '-n', '-d', 'A'], cwd=workdir, input='')
        assert r.stdout == ('Connecting to quillbeamd at 127.0.0.1... Connected.\n'
                            'Do not specify a filename if you want to display codes with -d.\n')
        assert r.returncode == 255
        d.wait_for('New connection from', count=2)


def test_no_daemon_listening(sim):
    r = run(sim, [QUILLBEAM_RECORD(), '-n', 'A'], input='')
    assert r.stdout == 'Connecting to quillbeamd at 127.0.0.1... Could not connect to server.\n'
    assert r.returncode == 255


def test_unknown_host(sim):
    r = run(sim, [QUILLBEAM_RECORD(), '-nno-such-host.invalid', 'A'], input='')
    assert r.stdout == 'Unable to find host no-such-host.invalid.\n'
    assert r.returncode == 255


def test_idle_longer_than_the_read_time_out_keeps_the_device(sim, workdir):
    dev = sim.add_quillbeam(1, 2, emitters=4)
    with daemon(sim) as d:
        with Program(sim, [QUILLBEAM_RECORD(), '-n', 'A'], cwd=workdir) as r:
            r.wait_for('Press <enter> to accept code\n')
            sim.journal.wait_for(event='read_timeout', dev='1/2', timeout=12)
            dev.press(pronto=REMOTE)
            r.wait_for(HEARD, timeout=12)
            r.write_stdin('\n')
            assert r.wait(10) == 0
        assert sim.journal.select(event='release') == []
        assert 'Re-ordered' not in d.output


def test_device_unplugged_during_a_network_recording(sim, workdir):
    a = sim.add_quillbeam(1, 2, emitters=4)
    b = sim.add_quillbeam(1, 3, emitters=4)
    with daemon(sim) as d:
        d.wait_for('Re-ordered Multiple Quillbeams:\n')
        with Program(sim, [QUILLBEAM_RECORD(), '-n', 'A'], cwd=workdir) as r:
            r.wait_for('Press <enter> to accept code\n')
            time.sleep(0.3)
            sim.unplug(a)
            b.press(pronto=REMOTE)
            r.wait_for(HEARD, timeout=15)
            r.write_stdin('\n')
            assert r.wait(10) == 0
        assert d.returncode is None
        with Client() as c:   # the daemon still answers
            c.send_line('quillbeam_send -e5 -r 0000 006D 0001 0000 0010 0010')
        d.wait_for('Encoded 2 signals.\n')


class StandInDaemon:
    """Accepts one recorder and sends it the given pieces, then closes."""

    def __init__(self, pieces, pause=0.3):
        self.server = socket.socket()
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(('127.0.0.1', 65123))
        self.server.listen(1)
        self.request = b''
        self.thread = threading.Thread(target=self._serve, args=(pieces, pause), daemon=True)
        self.thread.start()

    def _serve(self, pieces, pause):
        conn, _ = self.server.accept()
        conn.settimeout(5)
        while not self.request.endswith(b'\0'):
            chunk = conn.recv(4096)
            if not chunk:
                break
            self.request += chunk
        for p in pieces:
            time.sleep(pause)
            conn.sendall(p)
        time.sleep(pause)
        conn.close()
        self.server.close()


def test_a_code_split_by_tcp_arrives_whole(sim, workdir):
    code = HEARD.encode() + b'\0'
    stand_in = StandInDaemon([code[:13], code[13:] + HEARD2.encode()[:7], HEARD2.encode()[7:] + b'\0'])
    with Program(sim, [QUILLBEAM_RECORD(), '-nlocalhost', '-g60000', 'A', 'B'], cwd=workdir) as r:
        r.wait_for('Connection to quillbeamd closed.\n')
        r.write_stdin('\n')
        r.wait_for('Recording B ...\n')
        r.write_stdin('\n')
        assert r.wait(10) == 0
        assert r.output == (
            'Connecting to quillbeamd at localhost... Connected.\n'
            'Recording A ...\n'
            'Press <enter> to accept code\n'
            "Code at 38.74kHz (Press 'Enter' to write to 'A'): " + HEARD +
            "Code at 38.74kHz (Press 'Enter' to write to 'A'): " + HEARD2 +
            'Connection to quillbeamd closed.\n'
            'Recording B ...\n'
            'Press <enter> to accept code\n')
    assert stand_in.request == b'quillbeam_record -g60000 A B \0'
    with open(os.path.join(workdir, 'A')) as f:
        assert f.read() == HEARD2
    assert os.listdir(workdir) == ['A']
