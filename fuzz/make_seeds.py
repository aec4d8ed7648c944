#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets into fuzz/corpus/<target>/.

The layouts are those described at the top of receive_fuzzer.cpp and channel_fuzzer.cpp. Run it
again after changing a layout; libFuzzer grows its own corpus from these in the build folder.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# ---- receive_fuzzer ------------------------------------------------------------------------

def segment(length, declared=None, eyecatcher=b"TSH "):
    declared = length if declared is None else declared
    body = bytes((ord("a") + i % 26) for i in range(max(length - 8, 0)))
    return (eyecatcher + struct.pack(">I", declared) + body)[:length]


def rc(code):
    """A return-code selector as Input::ReturnCode reads it."""
    if code == 0:
        return b"\x00"
    if 0 <= code < 0x70:
        return bytes([0x80 + code])
    return b"\xf0" + struct.pack("<i", code)


def piece(data, code=0, status=0, errno=None, claim=None):
    out = rc(code)
    if code == 20:
        out += struct.pack("<H", errno or 5)
    out += bytes([status]) + struct.pack("<H", len(data)) + data
    if claim is not None:
        out += b"\x00" if claim == "honest" else b"\x80" + struct.pack("<i", claim)
    return out


def receive_case(pieces, max_length=32762, flags=0, trace_at=0, trace_code=0, depth=0, index=0):
    head = bytes([flags]) + struct.pack("<H", max_length) + bytes([trace_at])
    head += struct.pack("<H", trace_code) + bytes([depth, index])
    return head + b"".join(pieces)


def split(data, sizes):
    out, at = [], 0
    for size in sizes:
        out.append(data[at:at + size])
        at += size
    if at < len(data):
        out.append(data[at:])
    return out


def receive_seeds():
    s100 = segment(100)
    cases = {
        "whole": receive_case([piece(s100)]),
        "three_then_rest": receive_case([piece(p) for p in split(s100, [3])]),
        "header_7_1": receive_case([piece(p) for p in split(s100, [7, 1])]),
        "bytewise": receive_case([piece(bytes([b])) for b in segment(20)]),
        "ebcdic": receive_case([piece(segment(256, eyecatcher=bytes([0xE3, 0xE2, 0xC8, 0x40])))]),
        "bad_eyecatcher": receive_case([piece(segment(40, eyecatcher=b"tsh "))]),
        "too_long": receive_case([piece(segment(16, declared=32763))]),
        "exactly_max": receive_case([piece(p) for p in split(segment(64), [10, 30])],
                                    max_length=64),
        "max_below_header": receive_case([piece(segment(8))], max_length=5),
        "declared_short": receive_case([piece(segment(100, declared=5))]),
        "deallocated_last": receive_case([piece(s100[:50]), piece(s100[50:], code=18)]),
        "deallocated_early": receive_case([piece(s100[:4], code=18), piece(s100[4:])]),
        "send_received": receive_case([piece(s100[:60]), piece(s100[60:], status=1)],
                                      flags=0x10),
        "product_error": receive_case([piece(s100[:10]), piece(b"", code=20, errno=104)]),
        "state_check": receive_case([piece(s100[:10]), piece(b"", code=25)]),
        "retry": receive_case([piece(b"", code=2)]),
        "comms_trace_fails": receive_case([piece(p) for p in split(s100, [3, 20])],
                                          flags=0x04, trace_at=2, trace_code=0x77),
        "alloc_fails": receive_case([piece(s100)], flags=0x08),
        "no_area_traced": receive_case([piece(p) for p in split(s100, [9])], flags=0x01 | 0x02),
        "deep_stack": receive_case([piece(p) for p in split(s100, [5, 5])], depth=69, index=247),
        "misreport_long": receive_case([piece(s100[:10], claim="honest"),
                                        piece(s100[10:20], claim=1000)], flags=0x20,
                                       max_length=200),
        "misreport_negative": receive_case([piece(s100[:10], claim="honest"),
                                            piece(s100[10:20], claim=-20)], flags=0x20),
    }
    for name, data in cases.items():
        write("receive_fuzzer", name, data)


# ---- channel_fuzzer ------------------------------------------------------------------------

def field(text, width, fill=b" "):
    return (text + fill * width)[:width]


def slot(name):
    if name is None:
        return b"\xff" + b"\x00" * 15
    return field(name, 16, b"\x00")


def channel(connection=b"PARTNER1", libs=(b"libfzcpic.so", None), mode=b"#INTER",
            tp=b"ZEPTP", given=b"\xff" * 8, user=b"", password=b""):
    record = field(connection, 264) + slot(libs[0]) + slot(libs[1]) + field(mode, 8)
    record += field(tp, 64) + given + field(user, 12) + field(password, 12)
    assert len(record) == 400
    return record


def channel_case(record, answers=b"", flags=0, depth=0, index=0):
    return record + bytes([flags, depth, index]) + answers


def epln(name, code=0):
    return rc(code) + bytes([len(name)]) + name


def channel_seeds():
    ok = rc(0)
    cases = {
        # allocation: cminit, cmsmn, cmspln, cmstpn, xcscst, cmallc, cmepln; acceptance: cmsltp,
        # cmaccp, cmepln
        "explicit": channel_case(channel(), ok * 6 + epln(b"PARTNER1") + ok * 2 +
                                 epln(b"PARTNER2")),
        "side_information": channel_case(channel(tp=b""), ok * 2 + epln(b"SIDEPART") + ok * 2 +
                                         epln(b"P")),
        "security": channel_case(channel(user=b"USER1", password=b"SECRET1"),
                                 ok * 8 + epln(b"PARTNER1")),
        "two_libraries": channel_case(channel(libs=(b"libfzcpic1.so", b"libfzcpic2.so"))),
        "unknown_library": channel_case(channel(libs=(b"libnothere.so", None))),
        "no_nul_slot": channel_case(channel(libs=(b"A" * 16, None))),
        "given_id": channel_case(channel(given=b"\xff" * 7 + b"\xfe"),
                                 ok * 6 + epln(b"PARTNER1") + epln(b"GIVEN")),
        "accept_incomplete": channel_case(channel(), ok * 6 + epln(b"PARTNER1") + ok +
                                          rc(35) + ok + rc(17)),
        "long_partner_name": channel_case(channel(connection=b"N" * 264, mode=b"M" * 8,
                                                  tp=b"T" * 64),
                                          ok * 6 + rc(0) + b"\xf0" + struct.pack("<i", 5000) +
                                          b"Q" * 264),
        "product_error": channel_case(channel(), rc(20) + struct.pack("<H", 77) + ok +
                                      rc(20) + struct.pack("<H", 78)),
        "traced": channel_case(channel(user=b"U" * 12, password=b"P" * 12),
                               ok * 8 + epln(b"PARTNER1"), flags=0x02 | 0x04 | 0x08),
        "blank_tp_accept": channel_case(channel(tp=b" "), ok * 2 + epln(b"X")),
        "ff_tp_accept": channel_case(channel(tp=b"\xff" + b"TP"), ok * 6 + epln(b"X")),
        "nul_tp": channel_case(channel(tp=b"\x00" * 64), ok * 2 + epln(b"X") + ok * 2),
    }
    for name, data in cases.items():
        write("channel_fuzzer", name, data)


if __name__ == "__main__":
    receive_seeds()
    channel_seeds()
