#!/usr/bin/env python3
"""Writes the seed corpus of the two fuzz targets into tests/fuzz/corpus/.

Run by hand after changing an input layout (see the head of
fuzz_simulate.cpp and fuzz_print_tree.cpp); the files it writes are
checked in, and the fuzz runs start from them.
"""
import math
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
INT_MAX = 2**31 - 1
INT_MIN = -(2**31)

RAW_MODEL, DIRECTORY, DEVICE_FULL, DANGLING = 1, 1 << 1, 2 << 1, 3 << 1
INTERRUPT, ODD, NO_STALE_FILE = 1 << 3 | 1 << 6, 1 << 4, 1 << 5


def uniform(u):
    """Eight bytes the fuzz stream reads back as (about) u."""
    return struct.pack("<Q", int(u * 2**52) << 12)


def simulate(model, n, before, after, change, flags=0, uniforms=()):
    head = struct.pack("<5iB", model, n, before, after, change, flags)
    return head + b"".join(uniform(u) for u in uniforms)


SIMULATE = {
    # The worked lines: five leaves in a population of one, and a
    # coalescent pair with a redraw of the second slot.
    "wf-five-leaves-population-one": simulate(0, 5, 1, 1, 0),
    "coalescent-pair-with-redraw": simulate(1, 2, 1000, 1000, 10**9, uniforms=(0.5, 0.7, 0.9, 0.2)),
    "coalescent-change-time-zero": simulate(1, 2, 1000, 10, 0, uniforms=(0.3, 0.5, 0.1, 0.6)),
    "coalescent-negative-change-time": simulate(1, 2, 1000, 1, -5),
    "coalescent-size-zero": simulate(1, 4, 0, 1000, 50),
    "coalescent-negative-size": simulate(1, 4, -100, 1000, 50),
    "coalescent-32-bit-maxima": simulate(1, 30, INT_MAX, INT_MAX, INT_MAX),
    "coalescent-32-bit-minima": simulate(1, 30, INT_MIN, INT_MIN, INT_MIN),
    "coalescent-mixed-edges": simulate(1, 50, INT_MAX, INT_MIN, 1),
    "coalescent-200-leaves": simulate(1, 200, 10000, 100, 3000),
    "wf-change-at-generation-five": simulate(0, 3, 200, 1, 5),
    "wf-scan-order": simulate(0, 4, 10, 10, 0, uniforms=(0.15, 0.15, 0.25, 0.15, 0.45, 0.45)),
    "wf-fifty-on-one-parent": simulate(0, 50, 1, 1, 0),
    "wf-fifty-one-on-one-parent": simulate(0, 51, 1, 1, 0),
    "wf-many-small-groups": simulate(0, 200, 30, 250, 4),
    "wf-negative-sizes": simulate(0, 20, -1, -40, 3),
    "wf-size-zero": simulate(0, 10, 0, 0, 0),
    "unsupported-model-two": simulate(2, 10, 10, 10, 0, RAW_MODEL),
    "unsupported-model-negative": simulate(-1, 10, 10, 10, 0, RAW_MODEL),
    "unsupported-model-large": simulate(INT_MAX, 10, 10, 10, 0, RAW_MODEL | NO_STALE_FILE),
    "one-leaf": simulate(1, 1, 10, 10, 0),
    "no-leaves": simulate(0, 0, 10, 10, 0),
    "negative-n": simulate(1, INT_MIN, 10, 10, 0),
    "n-too-large-for-any-store": simulate(1, INT_MAX, 10, 10, 0),
    "no-stale-file": simulate(1, 5, 10, 10, 0, NO_STALE_FILE),
    "fault-tree-file-is-a-directory": simulate(1, 10, 10, 10, 0, DIRECTORY),
    "fault-tree-file-on-full-device": simulate(1, 10, 10, 10, 0, DEVICE_FULL),
    "fault-tree-file-in-missing-directory": simulate(0, 10, 10, 10, 0, DANGLING),
    "fault-full-device-too-many-children": simulate(0, 60, 1, 1, 0, DEVICE_FULL),
    "interrupt-wf-billion": simulate(0, 2, 10**9, 10**9, 0, INTERRUPT),
    "interrupt-wf-32-bit-maximum": simulate(0, 8, INT_MAX, INT_MAX, 0, INTERRUPT | NO_STALE_FILE),
    "interrupt-that-never-comes": simulate(1, 10, 10, 10, 0, INTERRUPT),
    # Odd values chosen by the residue modulo 10: 0 not a number, 1 +inf,
    # 2 -inf, 3 DBL_MAX, 4 -DBL_MAX, 5 subnormal, 6 -0.0, 7 x/7, 8 x*1e6.
    "odd-change-time-not-a-number": simulate(1, 3, 17, 17, 10, ODD),
    "odd-size-after-infinite": simulate(1, 5, 27, 21, 37, ODD),
    "odd-sizes-minus-infinity": simulate(1, 5, 12, 12, 17, ODD),
    "odd-largest-sizes": simulate(1, 5, 13, 13, 17, ODD),
    "odd-fractions": simulate(0, 30, 27, 1009, 9, ODD),
    "odd-wf-sizes-not-a-number": simulate(0, 30, 10, 20, 7, ODD),
    "odd-wf-infinite-interrupted": simulate(0, 4, 21, 31, 7, ODD | INTERRUPT),
}


def print_tree(structure, times, ids=None, start=0):
    """structure: children counts, breadth first; times and ids per node."""
    count = len(times)
    out = struct.pack("<HB", count - 1, 1 if ids is None else 0)
    out += bytes(structure + [0] * (count - len(structure)))
    for slot in range(count):
        if ids is not None:
            out += struct.pack("<i", ids[slot])
        t = times[slot]
        if isinstance(t, tuple):  # (integer, power): integer * 2^-power, exactly
            whole, power = t
            if -(2**31) <= whole < 2**31 and power < 32:
                out += bytes([2 + 4 * power]) + struct.pack("<i", whole)
            else:
                out += bytes([3 + 4 * power]) + struct.pack("<q", whole)
        elif not math.isfinite(t) or t != round(t, 3) or abs(t) > 2e6 or math.copysign(1, t) < 0:
            out += b"\x01" + struct.pack("<d", t)
        else:
            out += b"\x00" + struct.pack("<i", int(round(t * 1000)))
    return out + struct.pack("<H", start)


def caterpillar(levels):
    structure, times = [2], [float(levels)]
    for level in range(levels - 1):
        structure += [2, 0]
        times += [float(levels - level - 1), 0.0]
    times += [0.0, 0.0]
    return structure, times


CAT_STRUCTURE, CAT_TIMES = caterpillar(999)

PRINT_TREE = {
    "pair-one-then-zero": print_tree([2, 0, 0], [0.5, 0.0, 0.0], ids=[2, 1, 0]),
    "worked-three-leaves": print_tree([2, 2, 0, 0, 0], [5.0, 2.0, 0.0, 0.0, 0.0], ids=[4, 3, 1, 0, 2]),
    "inner-node-start": print_tree([2, 2, 0, 0, 0], [5.0, 2.0, 0.0, 0.0, 0.0], start=1),
    "leaf-start": print_tree([2, 0, 0], [0.5, 0.0, 0.0], start=2),
    "lone-leaf": print_tree([0], [0.0], ids=[7]),
    "fifty-children": print_tree([50] + [0] * 50, [1.0] + [0.0] * 50),
    "field-widths": print_tree([2, 2, 2, 0, 0, 0, 0], [123.5, 99.5, 12.25, 0.0, 0.0, 0.0, 0.0]),
    "negative-lengths": print_tree([2, 2, 0, 0, 0], [-1.5, 10.0, 0.0, 0.0, 0.0]),
    "zero-length-branch": print_tree([2, 2, 0, 0, 0], [0.0, 0.0, 0.0, 0.0, 0.0]),
    "wide-numbers": print_tree([2, 2, 0, 0, 0], [1e308, -1e308, 4.9e-324, -0.0, 12345678.5]),
    "not-finite-times": print_tree([2, 2, 0, 0, 0], [math.inf, math.nan, -math.inf, 0.0, 0.0]),
    # 1/128 = 0.0078125 and 3/128 = 0.0234375 end in a tie at the sixth
    # decimal, printed half to even: 0.007812 and 0.023438.
    "ties-at-the-sixth-decimal": print_tree(
        [2, 2, 0, 0, 0], [(3, 7), (1, 7), (0, 0), (0, 0), (0, 0)]),
    "ties-beyond-a-million": print_tree(
        [2, 2, 0, 0, 0], [(2**27 + 129, 7), (2**27 + 1, 7), (0, 0), (0, 0), (0, 0)]),
    # Either side of 2^44 and of 2^53, where exact digits get long.
    "next-to-powers-of-two": print_tree(
        [3, 2, 0, 0, 0, 0], [(2**51 + 1, 7), (2**51 - 1, 7), (2**53 + 2, 0), (0, 0), (0, 0), (0, 0)]),
    "extreme-ids": print_tree([2, 0, 0], [1.0, 0.0, 0.0], ids=[0, INT_MIN, INT_MAX]),
    "unary-chain": print_tree([1, 1, 1, 0], [3.0, 2.0, 1.0, 0.0]),
    "deep-caterpillar": print_tree(CAT_STRUCTURE, CAT_TIMES),
}


def write(directory, seeds):
    path = os.path.join(HERE, "corpus", directory)
    os.makedirs(path, exist_ok=True)
    for name in os.listdir(path):
        os.remove(os.path.join(path, name))
    for name, data in seeds.items():
        with open(os.path.join(path, name), "wb") as f:
            f.write(data)


write("simulate", SIMULATE)
write("print_tree", PRINT_TREE)
