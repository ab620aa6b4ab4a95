#!/usr/bin/env python3
"""Puts a type library's own GUID back as the IDL declares it.

widl 7 (Debian 12's mingw-w64) overwrites the last byte of the library's GUID in the .tlb it
writes whenever the library holds a dispinterface, so the library would register under a GUID
that nobody asked for. This finds the library's entry in the file (the declared GUID with at most
its last two bytes differing, exactly once) and writes the declared value. A file that is already
right is left as it is; anything else fails the build.
"""
import sys
import uuid


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: repair-typelib-libid.py FILE.tlb LIBRARY-GUID")
    path, declared = sys.argv[1], uuid.UUID(sys.argv[2]).bytes_le
    data = bytearray(open(path, "rb").read())
    if data.count(declared) >= 1:
        return
    prefix = declared[:14]
    hits = [i for i in range(len(data) - 15) if data[i:i + 14] == prefix]
    if len(hits) != 1:
        sys.exit(f"{path}: library GUID found {len(hits)} times with a damaged end; not repairing")
    data[hits[0]:hits[0] + 16] = declared
    open(path, "wb").write(bytes(data))


if __name__ == "__main__":
    main()
