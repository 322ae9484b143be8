#!/usr/bin/env python3
# make_seeds.py -- writes the seed corpora of the fuzz targets (fuzz/corpus/)
# from the cases that the unit tests use, in each target's input format.
# Run it again after changing a format: python3 fuzz/make_seeds.py
import os
import shutil
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")


def write(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("latin-1")
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# ---- receive decoder ------------------------------------------------------
# Records as the device sends them (words little-endian).
def carrier(ticks):
    return bytes([0x1F, ticks & 0xFF, ticks >> 8 & 0xFF, 0, 0])


def burst(cycles):
    return bytes([0x20, cycles & 0xFF, cycles >> 8 & 0xFF])


def space_words(high, low):
    return bytes([0x21]) + struct.pack("<HH", high, low)


def space_us(us):
    ticks = us * 48
    return space_words(ticks // 65535, ticks % 65535)


END = bytes([0x24])


def packet(payload, mcu_top=0, expecting=None):
    count = len(payload) if expecting is None else expecting
    return bytes([0x80]) + struct.pack("<HH", count & 0xFFFF, mcu_top) + payload + bytes([0xEE])


GAPS = {50000: 0, 1000: 1, 200000: 2, 0x7FFFFFFF: 3}


def decoder_input(transfers, gap=50000, display=True):
    """Settings byte, then each transfer behind its length byte."""
    out = bytearray([(1 if display else 0) | GAPS[gap] << 1])
    for t in transfers:
        assert 1 <= len(t) <= 64
        out.append(len(t) - 1)
        out += t
    return bytes(out)


def split_input(records, chunk, gap=50000):
    """A split test: the records as payloads of chunk bytes each."""
    out = bytearray([1 | GAPS[gap] << 1 | 8])
    for i in range(0, len(records), chunk):
        piece = records[i:i + chunk]
        out.append(len(piece) - 1)
        out += piece
    return bytes(out)


def stream(records, chunk=58):
    return [packet(records[i:i + chunk]) for i in range(0, len(records), chunk)] or [packet(b"")]


worked = carrier(1263) + burst(342) + space_us(9000) + burst(22) + space_us(45000)
many_codes_tail = carrier(2496) + burst(7) + END
stream_cases = {
    "worked_example": (50000, worked),
    "space_under_half_gap": (50000, carrier(1263) + burst(342) + space_us(24999)),
    "space_half_gap": (50000, carrier(1263) + burst(342) + space_us(25000)),
    "gap_174999": (50000, carrier(1263) + burst(342) + space_us(174999)),
    "gap_175000": (50000, carrier(1263) + burst(342) + space_us(175000)),
    "end_record": (50000, carrier(1263) + burst(100) + space_us(1000) + burst(100) + END),
    "idle_space": (50000, carrier(1263) + space_us(500) + space_us(100000) + END),
    "intervals": (50000, bytes([0x22, 1, 0, 2, 0, 0x23, 3, 0, 4, 0]) + carrier(1263) + burst(5) + END),
    "unknown_00": (50000, carrier(1263) + b"\x00" + burst(7) + END),
    "unknown_resync": (50000, b"\x25\xFF" + burst(9) + b"\x1E"),
    "carrier_replaced": (50000, carrier(1263) + burst(1) + carrier(2496) + END),
    "space_word1_32768": (0x7FFFFFFF, burst(1) + space_words(0x8000, 0)),
    "largest_space": (0x7FFFFFFF, burst(1) + space_words(0xFFFF, 0xFFFF)),
    "long_space_gap0": (50000, carrier(1263) + burst(3) + space_words(0x8000, 0)),
    "short_gap_1000": (1000, worked),
    "long_gap_200000": (200000, worked),
}
for name, (gap, records) in stream_cases.items():
    write("decoder", name, decoder_input(stream(records), gap))
    write("decoder", name + "_quiet", decoder_input(stream(records), gap, display=False))
    # The same records in packets of 3 payload bytes: records split across packets.
    write("decoder", name + "_split", decoder_input(stream(records, 3), gap))
    # Split tests: cut after every byte, and after every seventh.
    write("decoder", name + "_cut1", split_input(records, 1, gap))
    write("decoder", name + "_cut7", split_input(records, 7, gap))

# Codes broadcast (a record client counted) instead of shown.
broadcast_seed = bytearray(decoder_input(stream(worked + many_codes_tail), 50000))
broadcast_seed[0] |= 16
write("decoder", "broadcast_codes", bytes(broadcast_seed))

# Transfers whose length disagrees with expectingBytes.
payload4 = burst(0x41) + END
length_cases = {
    "len_consistent": bytes([0x80, 4, 0, 0x2C, 1]) + payload4 + b"\xEE",
    "len_longer": bytes([0x80, 4, 0, 0x2C, 1]) + payload4 + b"\xEE\x99",
    "len_shorter": bytes([0x80, 4, 0, 0x2C, 1]) + payload4,
    "len_header_only": bytes([0x81, 4, 0, 0x2C, 1]),
    "len_cut_mcu_top": bytes([0x81, 4, 0, 0x2C]),
    "len_cut_expecting": bytes([0x82, 4]),
}
for name, transfer in length_cases.items():
    write("decoder", name, decoder_input([packet(b"", 100), transfer]))

# A full transfer that claims 200 payload bytes.
claimed = b"".join(bytes([0x20, i, 0]) for i in range(19)) + b"\x20"
write("decoder", "oversized_expecting", decoder_input([packet(claimed, 0, 200)]))
write("decoder", "empty_packets", decoder_input(stream(worked) + [packet(b"")] * 3))

# Records that straddle the ring's end: interval records (5 bytes) fill the
# ring up to the record's position first.
for at, record in [(1019, space_words(0x0102, 0x0304)), (1020, space_words(0x0102, 0x0304)),
                   (1023, space_words(0x0102, 0x0304)), (1021, burst(0x1234)), (1022, burst(0x1234)),
                   (1023, burst(0x1234)), (1023, END)]:
    filler = bytes([0x22, 0, 0, 0, 0]) * (at // 5) + bytes([0x00]) * (at % 5)
    write("decoder", "wrap_%d_%02x" % (at, record[0]), decoder_input(stream(filler + record), 0x7FFFFFFF))

# More durations than the builder holds.
many = carrier(1263) + (burst(22) + space_us(560)) * 600 + burst(22) + space_us(40000)
write("decoder", "durations_past_list", decoder_input(stream(many)))

# ---- Pronto encoder ---------------------------------------------------------
example = ("0000 0074 0017 0000 0020 0020 0040 0040 0020 0021 0020 0020 0020 0021 0020 0020 "
           "0020 0021 003F 0021 0020 001F 0020 0021 0020 0020 0020")
pronto_texts = {
    "example": example,
    "invalid_frequency": "0000 0000 0017 0000 0020 0020",
    "non_digits": "0000 zzzz 0017 0000 0020 0020",
    "one_word": "0000",
    "header_only": "0000 006D 0017 0000",
    "cut_frequency": "0000 6",
    "lower_case": "0000 006d 0002 0000 00ab 0Cd0",
    "zero_ends": "0000 006D 0004 0000 0010 0020 0000 0030",
    "bit15_off": "0000 006D 0002 0000 0010 8001 7FFF",
    "crlf": "0000 006D 0002 0000 0010 0020\r\n",
    "separators": "0000x006Dx0002x0000x0010x0020",
    "last_word_short": "0000 006D 0002 0000 0010 02",
    "two_spaces": "0000  006D 0002 0000 0010 0020",
    "cut_inside_word": "0000 006D 0002 0000 0123 0",
    "frequency_161C": "0000 161C 0001 0000 0010",
    "frequency_0010": "0000 0010 0001 0000 0010",
    "thousand_words": "0000 006D 0000 0000" + " 0011" * 1000,
}
for name, text in pronto_texts.items():
    write("pronto", name, text)

# ---- send interpreter -------------------------------------------------------
# Code files a.txt, b.txt, two.txt, zero.txt, empty.txt and big.txt exist in
# the target's directory; devices "TV" (16 emitters) and "AMP" (32).
send_lines = {
    "usage_example": "quillbeam_send -b5 -r " + example,
    "files_in_order": "quillbeam_send -e1 a.txt b.txt",
    "delay_after": "quillbeam_send a.txt -d1000",
    "missing_file": "quillbeam_send -e1 missing.txt b.txt",
    "negative_delay": "quillbeam_send -e1 -d-5 a.txt b.txt",
    "delay_garbage": "quillbeam_send -e1 -d12abc a.txt b.txt",
    "empty_last_entry": "quillbeam_send -e1 a.txt ",
    "zero_frequency_file": "quillbeam_send -e1 zero.txt b.txt",
    "hex_mask": "quillbeam_send -b3 -e5 a.txt",
    "unknown_options": "quillbeam_send -x -B9 -E9 - a.txt",
    "emitter_32": "quillbeam_send -e32 a.txt",
    "mask_all": "quillbeam_send -bFFFFFFFF a.txt",
    "mask_tab": "quillbeam_send -b1\t2 a.txt",
    "empty_mask": "quillbeam_send -b a.txt",
    "two_spaces": "quillbeam_send -e1  a.txt",
    "invalid_emitter": "quillbeam_send a.txt -e1025 -e5 a.txt",
    "emitter_1024": "quillbeam_send -e1024 -e+7",
    "inline_replaces_files": "quillbeam_send a.txt -e1 b.txt -r 0000 0068 0002 0000 0030 0040",
    "two_inline": "quillbeam_send -r 0000 006D 0001 0000 0010 -r 0000 0068 0001 0000 0030 -e1",
    "first_line_only": "quillbeam_send -e1 two.txt",
    "size_limit": "quillbeam_send -e1 big.txt empty.txt a.txt",
    "named_device": "quillbeam_send -sAMP a.txt",
    "named_inline": "quillbeam_send -b30001 -sAMP -r " + example,
    "unknown_name": "quillbeam_send a.txt -sTV22 a.txt",
    "empty_name": "quillbeam_send -s a.txt",
    "most_arguments": "quillbeam_send -e1 a.txt" + " -x" * 1021,
    "too_many_arguments": "quillbeam_send -e1 a.txt" + " -x" * 1022,
    "spaces_only": "quillbeam_send" + " " * 1023,
}
for name, line in send_lines.items():
    write("send", name, line)

# ---- server framing ---------------------------------------------------------
def chunk(client, data):
    """Send steps for data (split into chunks of at most 8192 bytes)."""
    out = bytearray()
    for i in range(0, len(data), 8192):
        piece = data[i:i + 8192]
        n = len(piece) - 1
        out += bytes([client | (n >> 8) << 2, n & 0xFF]) + piece
    return bytes(out)


def reset(client, lazy=False):
    return bytes([0x80 | (4 if lazy else 0) | client])


BROADCAST = bytes([0xC0])


def server_input(clients, steps):
    return bytes([clients - 1]) + b"".join(steps)


framing = {
    "one_send_line": [b"quillbeam_send -e0\0"],
    "two_lines": [b"quillbeam_send -e0\0other -e0 x\0"],
    "empty_second_line": [b"quillbeam_send -e0\0\0"],
    "in_pieces": [b"quill", b"beam_send -e", b"0\0"],
    "nul_inside": [b"quillbeam_send -e0\0quillbeam_send -e1"],
    "nul_inside_then_end": [b"quillbeam_send -e0\0quillbeam_send -e1", b"\0"],
    "rest_alone": [b"quillbeam_send -e0\0", b"other -e0\0"],
    "send_then_record": [b"quillbeam_send -e0\0", b"quillbeam_record b1 \0"],
    "record_rest_not_run": [b"quillbeam_record b1 \0quillbeam_send -e0\0"],
    "send_word_no_space": [b"quillbeam_send\0"],
    "record_word_no_space": [b"quillbeam_record\0"],
    "case_matters": [b"Quillbeam_send -e0\0"],
    "word_not_at_start": [b" quillbeam_send -e0\0"],
    "only_nul": [b"\0"],
    "dropped_then_send": [b"hello\0", b"quillbeam_send -e0\0"],
}
for name, pieces in framing.items():
    write("server", name, server_input(1, [chunk(0, p) for p in pieces]))

write("server", "interleaved", server_input(2, [
    chunk(0, b"quillbeam_send -e"), chunk(1, b"quillbeam_rec"), chunk(1, b"ord b1 \0"), chunk(0, b"0\0")]))
write("server", "record_counting", server_input(2, [
    chunk(0, b"quillbeam_record b1 \0"), chunk(0, b"quillbeam_record b2 \0"), chunk(1, b"quillbeam_record b1 \0"),
    chunk(1, b"quillbeam_send -e0\0"), reset(0), reset(1)]))
write("server", "broadcast_to_records", server_input(3, [
    chunk(0, b"quillbeam_record a \0"), chunk(2, b"quillbeam_record c \0"), BROADCAST, reset(1), BROADCAST,
    chunk(1, b"quillbeam_send -e1 -r 0000 006D 0002 0000 0010 0020\0")]))
# A peer that has gone without the server noticing takes a broadcast.
write("server", "dead_peer_broadcast", server_input(3, [
    chunk(0, b"quillbeam_record a \0"), chunk(1, b"quillbeam_record b \0"), chunk(2, b"quillbeam_record c \0"),
    reset(1, lazy=True), BROADCAST, chunk(1, b"quillbeam_record d \0"), reset(0, lazy=True), reset(2, lazy=True)]))
# A peer that sends its line and closes at once: the line must still run,
# whether a pass or a broadcast finds the client gone first.
def quit(client, data):
    return bytes([0x88 | client, len(data) - 1]) + data


line = b"quillbeam_send -e1 -r 0000 006D 0002 0000 0010 0020\0"
write("server", "line_then_close", server_input(2, [quit(0, line), chunk(1, b"quillbeam_record b \0")]))
write("server", "line_then_close_broadcast", server_input(2, [
    chunk(1, b"quillbeam_record b \0"), quit(0, line), BROADCAST, BROADCAST, chunk(0, b"quillbeam_rec")]))
for name, length in [("exactly_the_buffer", 16384), ("one_byte_over", 16385)]:
    message = b"quillbeam_record " + b"x" * (length - 18) + b"\0"
    write("server", name, server_input(2, [
        chunk(1, b"quillbeam_rec"), chunk(0, message[:100]), chunk(0, message[100:]), chunk(1, b"ord b1 \0")]))

# ---- recorder code splitting ------------------------------------------------
code1 = b"0000 006B 0003 0000 0156 0156 0016 \n"
code2 = b"0000 0068 0003 0000 0020 0040 0020 \n"


def take_input(capacity, receives, display=True):
    value = capacity - 1
    assert 0 <= value < 4096
    out = bytearray([(value & 0x7F) << 1 | (1 if display else 0), value >> 7])
    for r in receives:
        assert 1 <= len(r) <= 256
        out.append(len(r) - 1)
        out += r
    return bytes(out)


both = code1 + b"\0" + code2 + b"\0"
cut = len(code1) + 1 + 12
write("take_codes", "whole_codes", take_input(257, [both]))
write("take_codes", "unfinished_code", take_input(257, [both[:cut], both[cut:]]))
write("take_codes", "tail_fills_buffer", take_input(65, [b"A" * 64, both]))
write("take_codes", "empty_codes", take_input(257, [b"\0\0" + code1 + b"\0\0"]))
write("take_codes", "no_frequency", take_input(257, [b"0000 0000 0001 0000 0010 \n\0" + b"0000\0"]))
write("take_codes", "quiet", take_input(257, [both], display=False))
write("take_codes", "byte_by_byte", take_input(129, [bytes([c]) for c in both]))

