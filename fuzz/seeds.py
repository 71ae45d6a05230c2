#!/usr/bin/env python3
"""Writes the fuzzer's seed containers into a directory; for Yarnel-scan,
files with containers at odd offsets and junk around them.

    seeds.py DIRECTORY [PROGRAM]
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from container import container, header, u32, valid_frames  # noqa: E402


def scan_seeds(seeds):
    """Containers inside larger files: at odd offsets, back to back, nested,
    broken and truncated, with junk around them."""
    junk = bytes(range(0x30, 0x7f))
    tiny = container(valid_frames([[1], [0]], seed=5))
    outer = valid_frames([[3, 1], [2048, 0], [2, 2]], seed=6)
    outer[1]["chunks"][0] = bytes(5) + tiny + bytes(2048 - 5 - len(tiny))
    return {
        "scan-odd": junk[:7] + seeds["three"] + junk[:33],
        "scan-back-to-back": junk[:1] + tiny + tiny + seeds["one"] + junk[:3],
        "scan-nested": junk[:9] + container(outer) + junk[:2],
        "scan-broken-then-good": junk[:3] + header() + u32(7) + u32(0) + junk[:11] + tiny,
        "scan-truncated": junk[:5] + seeds["wide"] + junk[:1] + seeds["three"][:-20],
        "scan-intros": b"\x02\x23\x00\x08" * 20 + junk[:13] + tiny,
    }


def main(directory, program="Yarnel"):
    os.makedirs(directory, exist_ok=True)
    seeds = {
        "three": container(valid_frames([[7, 30, 3], [1000, 548, 500], [40, 0, 12]], seed=1)),
        "one": container(valid_frames([[5], [2048], [3]], seed=2)),
        "wide": container(valid_frames([[1, 2], [4096, 0], [9, 9]], seed=3)),
        "many": container(valid_frames([[0] * 40, [51] * 39 + [59], [1] * 40], seed=4)),
    }
    seeds["truncated"] = seeds["three"][:-20]
    # Damage that a salvage steps over: a chunk size off by a bit, bytes
    # inserted between frames, a first next_size that gives no count, a bad
    # intro.
    three = seeds["three"]
    second = 40 + 8 + 12 + 40
    seeds["flipped"] = three[:second + 8] + bytes([three[second + 8] ^ 1]) + three[second + 9:]
    seeds["inserted"] = three[:second] + bytes(range(7, 250, 3)) + three[second:]
    seeds["no_count"] = three[:47] + bytes([three[47] ^ 1]) + three[48:]
    seeds["bad_intro"] = b"\x02\x23\x00\x09" + three[4:]
    # A next_size of 0 inside the chain, a frame twice, and chunk sizes that
    # wrap at 32 bits.
    third = second + 20 + 2048
    seeds["zero_next"] = three[:second + 4] + bytes(4) + three[second + 8:]
    seeds["twice"] = three[:third] + three[second:third] + three[third:]
    seeds["wrapped"] = (three[:second + 8] + bytes([three[second + 8] ^ 0x80]) + three[second + 9:second + 12] +
                        bytes([three[second + 12] ^ 0x80]) + three[second + 13:])
    if program == "Yarnel-scan":
        seeds = {**{k: v for k, v in seeds.items() if k in ("three", "truncated")}, **scan_seeds(seeds)}
    for name, data in seeds.items():
        with open(os.path.join(directory, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(*sys.argv[1:3])
