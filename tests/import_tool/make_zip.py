#!/usr/bin/env python3
"""Writes a zip archive described by a JSON document, for the import tool's tests.

usage: make_zip.py OUT.zip DESCRIPTION.json

{"prefix": "bytes in front", "comment": "archive comment",
 "entries": [{"name": "a.txt", "data": "text", "host": 3, "version": 20,
              "raw_name_hex": "8182", "password": "pw", "bad_crc": true,
              "symlink": true, "folder": false, "date_time": [2004, 3, 7, 14, 30, 0],
              "size": 1000, "deflate": true, "file": "/path/of/the/data"}]}

"size" repeats "data" up to that many bytes. "raw_name_hex" replaces the
name by these bytes without the UTF-8 flag. "password" encrypts the entry
with the traditional PKWARE cipher.
"""
import json
import os
import random
import struct
import sys
import zipfile
import zlib

CRC_TABLE = []
for n in range(256):
    c = n
    for _ in range(8):
        c = (c >> 1) ^ 0xEDB88320 if c & 1 else c >> 1
    CRC_TABLE.append(c)


def crc_byte(crc, b):
    return CRC_TABLE[(crc ^ b) & 0xFF] ^ (crc >> 8)


def zipcrypto(data, password, check_byte):
    k = [0x12345678, 0x23456789, 0x34567890]

    def update(b):
        k[0] = crc_byte(k[0], b)
        k[1] = ((k[1] + (k[0] & 0xFF)) * 134775813 + 1) & 0xFFFFFFFF
        k[2] = crc_byte(k[2], k[1] >> 24)

    def stream_byte():
        t = (k[2] | 2) & 0xFFFF
        return ((t * (t ^ 1)) >> 8) & 0xFF

    for ch in password.encode("latin-1"):
        update(ch)
    # A fixed header, so that the wrong passwords a test tries fail the
    # same way every time (one in 256 would pass the check byte).
    rng = random.Random(password + str(len(data)))
    header = bytearray(rng.getrandbits(8) for _ in range(11)) + bytes([check_byte])
    out = bytearray()
    for b in bytes(header) + data:
        out.append(b ^ stream_byte())
        update(b)
    return bytes(out)


def central_offsets(buf):
    """Offsets of the central headers, in order."""
    eocd = buf.rfind(b"PK\x05\x06")
    count, size, offset = struct.unpack_from("<HII", buf, eocd + 10)
    start = eocd - size
    out = []
    pos = start
    for _ in range(count):
        out.append(pos)
        nlen, xlen, clen = struct.unpack_from("<HHH", buf, pos + 28)
        pos += 46 + nlen + xlen + clen
    return out


def main():
    out_path, desc_path = sys.argv[1], sys.argv[2]
    with open(desc_path, encoding="utf-8") as f:
        desc = json.load(f)
    entries = desc.get("entries", [])
    tmp = out_path + ".tmp"
    patches = []  # (index, crc, usize, encrypted)
    placeholders = []  # (placeholder bytes, raw bytes)
    with zipfile.ZipFile(tmp, "w") as zf:
        if "comment" in desc:
            zf.comment = desc["comment"].encode("latin-1")
        for i, e in enumerate(entries):
            name = e["name"]
            if "raw_name_hex" in e:
                raw = bytes.fromhex(e["raw_name_hex"])
                ph = ("~%0*d" % (len(raw) - 1, i)).encode() if len(raw) > 1 else b"~"
                placeholders.append((ph, raw))
                name = ph.decode()
            if e.get("folder") and not name.endswith("/"):
                name += "/"
            info = zipfile.ZipInfo(name, date_time=tuple(e.get("date_time", [2004, 3, 7, 14, 30, 0])))
            info.create_system = e.get("host", 3)
            info.create_version = e.get("version", 20)
            data = e.get("data", "").encode("utf-8")
            if "file" in e:
                with open(e["file"], "rb") as src:
                    data = src.read()
            if "size" in e:
                data = (data * (e["size"] // max(len(data), 1) + 1))[: e["size"]]
            if e.get("symlink"):
                info.create_system = 3
                info.external_attr = (0o120777 << 16)
            elif e.get("folder"):
                info.external_attr = (0o40755 << 16) | 0x10
            else:
                info.external_attr = (0o100644 << 16)
            info.compress_type = zipfile.ZIP_DEFLATED if e.get("deflate") else zipfile.ZIP_STORED
            crc = zlib.crc32(data) & 0xFFFFFFFF
            if "password" in e:
                info.compress_type = zipfile.ZIP_STORED
                info.flag_bits |= 0x1
                payload = zipcrypto(data, e["password"], crc >> 24)
                zf.writestr(info, payload)
                patches.append((i, crc, len(data), True))
            else:
                zf.writestr(info, data)
                if e.get("bad_crc"):
                    patches.append((i, crc ^ 0x5A5A5A5A, None, False))
    buf = bytearray(open(tmp, "rb").read())
    os.remove(tmp)
    centrals = central_offsets(bytes(buf))
    for index, crc, usize, encrypted in patches:
        c = centrals[index]
        local = struct.unpack_from("<I", buf, c + 42)[0]
        for base, off in ((c, 16), (local, 14)):
            if encrypted:  # zipfile clears the flag bits it does not know
                flags = struct.unpack_from("<H", buf, base + off - 8)[0]
                struct.pack_into("<H", buf, base + off - 8, flags | 1)
            struct.pack_into("<I", buf, base + off, crc)
            if usize is not None:
                struct.pack_into("<I", buf, base + off + 8, usize)
    for ph, raw in placeholders:
        buf = bytearray(bytes(buf).replace(ph, raw))
    with open(out_path, "wb") as f:
        f.write(desc.get("prefix", "").encode("latin-1"))
        f.write(bytes(buf))


if __name__ == "__main__":
    main()
