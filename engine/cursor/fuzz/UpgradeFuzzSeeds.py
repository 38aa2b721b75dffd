# Writes the seed corpus of UpgradeFuzz (python3 UpgradeFuzzSeeds.py UpgradeFuzz.corpus): small older
# tables in the layouts the tests write.
import struct, os, sys
out = sys.argv[1]
INT, STR, BCD, TS = 6, 1, 8, 11  # dtInteger, dtString, dtBcd, dtTimestamp
def size(t, s):
    return {INT: 4, STR: s + 1, BCD: 8, TS: 8}[t]
def seed(version, nrec, with_index=True, default_primary=False):
    fields = [("ID", INT, 0, 0, 0, ""), ("NAME", STR, 0, 20, 0, ""), ("AMOUNT", BCD, 0, 0, 2, ""),
              ("recordhash", INT, 0, 0, 0, ""), ("STAMP", TS, 0, 0, 0, "NOW")]
    offs, o = [], 25
    for f in fields:
        offs.append(o); o += size(f[1], f[3]) + 1
    rlen = o
    h = bytearray(127)
    struct.pack_into("<IIB", h, 0, 7, 509, version)
    struct.pack_into("<III", h, 9, 0, nrec + 1, nrec)
    struct.pack_into("<HHH", h, 21, rlen, len(fields), 0)
    struct.pack_into("<d", h, 27, 45000.5)
    h[35] = 5; h[36:41] = b"loans"
    struct.pack_into("<HHHH", h, 103, 0, 0, 2, 5)
    struct.pack_into("<I", h, 112, 1)
    small = version <= 2
    for i, (name, t, st, s, sc, d) in enumerate(fields):
        dd = bytearray(265 if small else 768)
        struct.pack_into("<H", dd, 0, i + 1)
        dd[2] = len(name); dd[3:3 + len(name)] = name.encode()
        dd[84], dd[85], dd[86], dd[87] = t, st, s, sc
        struct.pack_into("<H", dd, 88 if small else 90, offs[i])
        at = 194 if small else 196
        dd[at] = len(d); dd[at + 1:at + 1 + len(d)] = d.encode()
        h += dd
    for n in range(1, nrec + 1):
        r = bytearray(rlen)
        struct.pack_into("<I", r, 5, n)
        r[offs[0]] = 1; struct.pack_into("<i", r, offs[0] + 1, n * 10)
        r[offs[1]] = 1; r[offs[1] + 1:offs[1] + 9] = b"borrower"
        r[offs[2]] = 1; struct.pack_into("<q", r, offs[2] + 1, 123452 * n)
        h += r
    idx = bytearray(2560 if small else 4096)
    struct.pack_into("<I", idx, 0, 3); idx[8] = version; idx[13] = 1
    dsz = 76 if small else 120
    for s, (name, klen, uniq, fl) in enumerate([("", 5, 1, [1]), ("ByName", 21, 0, [2])]):
        b = 14 + s * dsz
        idx[b] = len(name); idx[b + 1:b + 1 + len(name)] = name.encode()
        if small:
            idx[b + 31] = klen; idx[b + 34] = uniq; idx[b + 35] = len(fl)
            for j, f in enumerate(fl): struct.pack_into("<H", idx, b + 36 + 2 * j, f)
        else:
            struct.pack_into("<H", idx, b + 31, klen); idx[b + 35] = uniq; idx[b + 37] = len(fl)
            for j, f in enumerate(fl): struct.pack_into("<H", idx, b + 54 + 2 * j, f)
    if not small and default_primary: idx[14 + 31 * 120 + 1 + 32 + 4] = 1
    flags = 0 if with_index else 16
    return bytes([flags]) + struct.pack("<H", len(h)) + bytes(h) + (bytes(idx) if with_index else b"")
os.makedirs(out, exist_ok=True)
for name, data in [("v0", seed(0, 2)), ("v2_noindex", seed(2, 1, False)), ("v3", seed(3, 3, True, True)),
                   ("v4", seed(4, 0)), ("v5", seed(5, 2, True, True))]:
    open(os.path.join(out, name), "wb").write(data)
