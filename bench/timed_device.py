"""timed_device.py -- a software Quillbeam whose receive packets complete a
waiting IN transfer at the moment they arrive, as a host controller does,
instead of when the host next asks; for the read time-out study.

The stock software device hands a receive packet over only when libusb reaps,
so a packet can never be caught by a discard there. Here a packet that is due
when libusb discards its read completes that read first, and the discard is
refused with EINVAL (the kernel's answer for a request no longer in flight).
`arrive_at_discard` stages the race exactly: those packets arrive at the
moment of the next discard. Every usbfs request on the device is journaled
as 'usbfs' (with its name) so the library's steps can be followed."""
import errno
import struct
import time

import qbsim
from qbsim import DISCARDURB, Quillbeam

REQUEST_NAMES = {
    qbsim.CONNECTINFO: 'CONNECTINFO', qbsim.CLAIMINTERFACE: 'CLAIMINTERFACE',
    qbsim.RELEASEINTERFACE: 'RELEASEINTERFACE', qbsim.SUBMITURB: 'SUBMITURB',
    qbsim.REAPURB: 'REAPURB', qbsim.REAPURBNDELAY: 'REAPURBNDELAY',
    qbsim.DISCARDURB: 'DISCARDURB', qbsim.USBIOCTL: 'USBIOCTL',
    qbsim.SETCONFIGURATION: 'SETCONFIGURATION', qbsim.SETINTERFACE: 'SETINTERFACE',
    qbsim.CLEAR_HALT: 'CLEAR_HALT', qbsim.RESETEP: 'RESETEP', qbsim.RESET: 'RESET',
}


class TimedQuillbeam(Quillbeam):
    """See the module text. `trace`: journal every usbfs request."""

    def __init__(self, sim, bus, dev, trace=False, **kw):
        super().__init__(sim, bus, dev, **kw)
        self.trace = trace
        self.arrive_at_discard = []     # packets that arrive at the next discard
        self.caught = []                # (t_ns, packet) completed at a discard
        self.delivered = 0              # receive packets handed to the host

    def _ioctl(self, conn, client):
        req = client.get_request()
        if self.trace:
            self._journal('usbfs', request=REQUEST_NAMES.get(req, hex(req)))
        if req == DISCARDURB:
            addr = struct.unpack('<Q', bytes(client.get_arg().retrieve())[:8])[0]
            for ent in conn.pending:
                if ent.urb.client_addr != addr or ent.done or ent.ep != 0x83:
                    continue
                data = None
                if self.arrive_at_discard:
                    data = self.arrive_at_discard.pop(0)
                    self.delivered += 1
                elif ent.data != 'nak':
                    data = self.next_in(ent.ep, ent.length, ent)
                if data is None:
                    break
                # The packet came in while the read was still in flight: the
                # read is complete, and the discard is too late.
                data = bytes(data)[:ent.length]
                ent.buf.update(0, data)
                self._finish(ent, len(data))
                self.caught.append((time.monotonic_ns(), data))
                self._journal('read', ep=ent.ep, len=len(data), data=data, at_discard=True)
                client.complete(-1, errno.EINVAL)
                return True
        return super()._ioctl(conn, client)

    def next_in(self, ep, maxlen, urb):
        data = super().next_in(ep, maxlen, urb)
        if data is not None and ep == 0x83:
            self.delivered += 1
        return data


def add_timed(sim, bus, dev, **kw):
    """Attaches a TimedQuillbeam at bus/dev; returns it."""
    return sim._add(TimedQuillbeam(sim, bus, dev, **kw), True)
