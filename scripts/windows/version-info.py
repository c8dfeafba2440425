#!/usr/bin/env python3
"""Prints the version block of a Windows executable, one field a line.

Reads the raw VS_VERSIONINFO resource on standard input, as
`wrestool -x -R --type=16 <exe>` writes it, and prints

    FILEVERSION 1.2.0.0
    PRODUCTVERSION 1.2.0.0
    040904B0 CompanyName: Pardalox
    ...
    Translation: 0409 04B0
"""
import struct
import sys


def align(offset):
    return (offset + 3) & ~3


def parse(data, offset):
    """One node (wLength, wValueLength, wType, szKey, Value, Children)."""
    length, value_length, value_type = struct.unpack_from("<HHH", data, offset)
    end = offset + length
    pos = offset + 6
    key_start = pos
    while data[pos:pos + 2] != b"\0\0":
        pos += 2
    key = data[key_start:pos].decode("utf-16-le")
    pos = align(pos + 2)
    if value_type == 1:  # text, length in characters with the terminating NUL
        value = data[pos:pos + 2 * value_length].decode("utf-16-le").rstrip("\0")
        pos += 2 * value_length
    else:
        value = data[pos:pos + value_length]
        pos += value_length
    pos = align(pos)
    children = []
    while pos < end:
        child, pos = parse(data, pos)
        children.append(child)
    return (key, value, children), align(end)


def version(ms, ls):
    return f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}"


def main():
    data = sys.stdin.buffer.read()
    (key, fixed, children), _ = parse(data, 0)
    if key != "VS_VERSION_INFO" or len(fixed) != 52:
        sys.exit("not a version block")
    signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<6I", fixed)
    if signature != 0xFEEF04BD:
        sys.exit("bad VS_FIXEDFILEINFO signature")
    print("FILEVERSION", version(file_ms, file_ls))
    print("PRODUCTVERSION", version(product_ms, product_ls))
    for name, _, tables in children:
        if name == "StringFileInfo":
            for table, _, strings in tables:
                for field, text, _ in strings:
                    print(f"{table} {field}: {text}")
        elif name == "VarFileInfo":
            for field, value, _ in tables:
                words = struct.unpack(f"<{len(value) // 2}H", value)
                print(f"{field}: " + " ".join(f"{w:04X}" for w in words))


main()
