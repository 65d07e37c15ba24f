#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into fuzz/corpus/<target>/.

Each seed is a small well-formed input (or a near miss) of the shape the
target reads; the fuzzer mutates from there. The certificate seeds are
committed as they are; this writes the rest.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

IMAGE_SIZE = 2491
HEADER = bytes([0x01, 0x28, 0x7E, 0x04, 0x01, 0x63, 0x08, 0x00, 0x83, 0x04, 0, 0, 0, 0, 0x08])
CONT_RECS, CONT_SIZE, FILE_RECS, FILE_SIZE = 1071, 355, 23, 131


def field(text, size):
    return text + bytes(size - len(text))


def image(conts=(), files=(), header=HEADER):
    """An image holding these container and file records (name, label, id)."""
    b = bytearray(IMAGE_SIZE)
    b[:len(header)] = header
    for i, (name, label, ident) in enumerate(conts):
        b[10 + i] = 1
        rec = field(name, 64) + field(b"APP", 32) + bytes([i, 0, 0]) + field(label, 128) + bytes([len(ident)]) + field(ident, 127)
        b[CONT_RECS + i * CONT_SIZE:CONT_RECS + (i + 1) * CONT_SIZE] = rec
    for i, (name, label, ident) in enumerate(files):
        b[15 + i] = 1
        rec = field(name, 32) + field(b"APP", 32) + bytes([i, 0, 1]) + field(label, 32) + bytes([len(ident)]) + field(ident, 31)
        b[FILE_RECS + i * FILE_SIZE:FILE_RECS + (i + 1) * FILE_SIZE] = rec
    # Zeros at the end read as zeros: keep the seed short.
    return bytes(b).rstrip(b"\0")


def skf_list(*names):
    return b"".join(n + b"\0" for n in names)


def attr_seed(mode, conts, files, img):
    return bytes([mode, len(conts), len(files)]) + conts + files + img


def kind1(label, ident, first, second):
    idf = bytes([len(ident)]) + ident if ident else b""
    return label + b"@" + idf + b"@OneApp@" + str(first).encode() + b"@" + str(second).encode()


SM2_X = "09F9DF311E5421A150DD7D161E4BC5C672179FAD1833FC076BB08FF356F35020"
SM2_Y = "CCEA490CE26775A52DC6EA718CC1AA600AED05FBF35E084A6632F6072DA9AD13"
SM2_E = "F0B43E94BA45ACCAACE692ED534382EB17E6AB5A19CE7B31F4486FDFC0D28640"
SM2_SIG = ("F5A03B0648D2C4630EEAC513E1BB81A15944DA3827D5B74143AC7EACEEE720B3"
           "B1B6AA29DF212FD8763182BC0D421CA1BB9038FD1F7F42D4840B69C485BBC1AA")


def seeds():
    c = (b"CONT1", b"CONT1", b"CONT1")
    f = (b"FILE1", b"FILE1", b"FILE1")
    k1c = kind1(b"key", b"id1", 1, 0)
    k1f = kind1(b"data", b"", 1, 1)
    yield "fuzz_attr_image", "token_one_each", attr_seed(0, skf_list(b"CONT1"), skf_list(b"FILE1"), image([c], [f]))
    yield "fuzz_attr_image", "token_gone_and_new", attr_seed(0, skf_list(b"CONT2"), b"", image([c], [f]))
    yield "fuzz_attr_image", "token_no_file", attr_seed(4, skf_list(b"CONT1"), skf_list(b"FILE1"), b"")
    yield "fuzz_attr_image", "local_one_each", attr_seed(1, skf_list(b"CONT1"), skf_list(b"FILE1"), image([c], [f]))
    yield "fuzz_attr_image", "local_bad_header", attr_seed(1, b"", b"", image([c], [], HEADER[:3] + b"\x05" + HEADER[4:]))
    yield "fuzz_attr_image", "kind1_names", attr_seed(2, skf_list(k1c), skf_list(k1f), b"")

    yield "fuzz_oneapp_name", "with_id", kind1(b"label", b"abc", 1, 0)
    yield "fuzz_oneapp_name", "no_id", kind1(b"x", b"", 0, 1)
    yield "fuzz_oneapp_name", "plain", b"CONTAINER"

    for which, name in enumerate(("apps", "files", "conts")):
        body = skf_list(b"ONE", b"TWO") + b"\0"
        yield "fuzz_name_list", name, bytes([which]) + struct.pack("<II", len(body), 0xFFFFFFFF) + body
    body = skf_list(b"LONG")
    yield "fuzz_name_list", "too_large", bytes([0]) + struct.pack("<II", 0x80010001, 0xFFFFFFFF) + body
    yield "fuzz_name_list", "claims_more", bytes([1]) + struct.pack("<II", 6, 0x80000100) + b"ABCDEF"
    yield "fuzz_name_list", "unterminated", bytes([2]) + struct.pack("<II", 3, 3) + b"XYZ"

    yield "fuzz_sm2_verify", "known", b"\0"
    yield "fuzz_sm2_verify", "known_raw", b"\1" + bytes([64]) + bytes.fromhex(SM2_X + SM2_Y + SM2_E + SM2_SIG)
    yield "fuzz_sm2_verify", "last_bit", b"\0" + bytes(63) + b"\1"

    yield "fuzz_rsa_pkcs1", "sha256_digest", b"\0\x40" + b"\0" + bytes.fromhex("3031300d060960864801650304020105000420") + bytes(range(32))
    yield "fuzz_rsa_pkcs1", "short_padding", b"\0\x40" + b"\0" * 120 + b"\xff" * 3 + b"\0abc"
    yield "fuzz_rsa_pkcs1", "one_byte_room", b"\0\x01" + b"\0ab"
    yield "fuzz_rsa_pkcs1", "raw_signature", b"\1\x80" + bytes(range(128))


def main():
    for target, name, data in seeds():
        d = os.path.join(HERE, "corpus", target)
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, name), "wb") as out:
            out.write(data)


if __name__ == "__main__":
    main()
