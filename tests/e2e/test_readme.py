"""The README's examples of sending and learning codes, run as a user would
type them (through sh, with the built programs on PATH) against software
Quillbeams, so that they never go stale."""
import os
import re
import subprocess

from conftest import BUILD_DIR, QUILLBEAMD, REPO, Client, Program

REMOTE = '0000 006D 0004 0000 0156 00AB 0016 05F7'


def readme_block(heading, index=0):
    """Command lines of the index-th sh block after a README heading, without
    comments and without lines that need a service manager."""
    text = open(os.path.join(REPO, 'README.md')).read()
    section = text.split(heading, 1)[1]
    blocks = re.findall(r'```sh\n(.*?)```', section, re.S)
    lines = []
    for raw in blocks[index].splitlines():
        line = raw.split('  #', 1)[0].strip()
        if line and not line.startswith(('sudo ', 'systemctl', 'journalctl')):
            lines.append(line)
    return lines


def shell(sim, line, cwd):
    env = {'PATH': '%s:%s:%s:/usr/bin:/bin' % (os.path.join(BUILD_DIR, 'sender'),
                                              os.path.join(BUILD_DIR, 'recorder'),
                                              os.path.join(BUILD_DIR, 'daemon'))}
    return Program(sim, ['/bin/sh', '-c', line], cwd=cwd, env=env)


def run_example(sim, device, line, cwd):
    """Runs one README line; a recording gets a press on the remote and Enter."""
    p = shell(sim, line, cwd)
    if 'quillbeam_record' in line:
        p.wait_for('quit:' if ' -d' in line else 'Press', timeout=20)
        device.press(pronto=REMOTE)
        p.wait_for('Code at', timeout=20)
        p.write_stdin('\n')
    status = p.wait(30)
    assert status == 0, '%s\n%s' % (line, p.output)
    return p.output


def test_sending_and_learning_through_the_daemon(sim, workdir):
    lines = readme_block('### Sending and learning codes', 0)
    assert any(l.startswith('quillbeam_send -n') for l in lines)
    assert any(l.startswith('quillbeam_record -n') for l in lines)
    dev = sim.add_quillbeam(1, 2, emitters=4)
    with Program(sim, [QUILLBEAMD(), '-v']) as d:
        with Client(timeout=20):
            pass
        for line in lines:
            before = len(sim.journal.select(event='transmit'))
            out = run_example(sim, dev, line, workdir)
            if line.startswith('quillbeam_send'):
                sim.journal.wait_for(event='transmit', count=before + 1, timeout=30)
            if line.startswith('cat '):
                assert re.fullmatch(r'0000 006B( [0-9A-F]{4})+ \n', out), out
        sent = sim.journal.select(event='transmit')
        assert [e['emitters'] for e in sent] == [0x5, 0x1]
        assert sent[1]['durations'] == [0x156, 0xAA, 0x16, 0x5F6]
        assert d.returncode is None


def test_using_the_devices_without_the_daemon(sim, workdir):
    lines = readme_block('### Sending and learning codes', 1)
    assert [l.split()[0] for l in lines] == ['quillbeam_send', 'quillbeam_record']
    dev = sim.add_quillbeam(1, 2, emitters=4)
    for line in lines:
        run_example(sim, dev, line, workdir)
    assert [e['emitters'] for e in sim.journal.select(event='transmit')] == [0x5]
    with open(os.path.join(workdir, 'BUTTON')) as f:
        assert f.read() == '0000 006B 0004 0000 0156 00AA 0016 05F6 \n'
