#!/usr/bin/env python3
"""Renders the Korvaset logo (a dark "K" on a green tile) with ImageMagick and writes the
start page's logo and the product icon files from it. The outputs are committed; run this only
when the artwork changes: tools/make_icons.py (from the repository root)."""
import struct
import subprocess
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
GREEN, DARK, NIGHT = "#3ecf8e", "#06110c", "#0b1210"

# The letter K on a 512 x 512 grid: a stem and two arms meeting at the middle.
K = [
    "polygon 148,112 214,112 214,400 148,400",
    "polygon 214,232 330,112 410,112 270,256 214,300",
    "polygon 222,304 292,234 414,400 334,400",
]


def render(size, out, rgb_only=False):
    scale = size / 512
    draws = []
    for d in K:
        kind, pts = d.split(" ", 1)
        scaled = " ".join(
            f"{float(x) * scale:.2f},{float(y) * scale:.2f}"
            for x, y in (p.split(",") for p in pts.split()))
        draws += ["-draw", f"{kind} {scaled}"]
    radius = 112 * scale
    args = ["convert", "-size", f"{size}x{size}", f"xc:{NIGHT}" if rgb_only else "xc:none",
            "-fill", GREEN, "-draw", f"roundrectangle 0,0 {size - 1},{size - 1} {radius},{radius}",
            "-fill", DARK, *draws]
    if rgb_only:
        args += ["-alpha", "off", "-define", "png:color-type=2", "-depth", "8"]
    else:
        args += ["-define", "png:color-type=6", "-depth", "8"]
    args += ["-strip", str(out)]
    subprocess.run(args, check=True)


def icns(pngs, out):
    """Apple icon container with PNG payloads: 'icns', length, then (type, length, data)."""
    types = {16: b"icp4", 32: b"icp5", 64: b"icp6", 128: b"ic07", 256: b"ic08", 512: b"ic09"}
    body = b"".join(types[s] + struct.pack(">I", 8 + len(d)) + d for s, d in sorted(pngs.items()))
    out.write_bytes(b"icns" + struct.pack(">I", 8 + len(body)) + body)


def main():
    icons = ROOT / "icons"
    icons.mkdir(exist_ok=True)
    render(512, ROOT / "basla/icon.png", rgb_only=True)
    with tempfile.TemporaryDirectory() as tmp:
        pngs = {}
        for s in (16, 24, 32, 48, 64, 128, 256, 512):
            p = Path(tmp) / f"{s}.png"
            render(s, p)
            pngs[s] = p.read_bytes()
        (icons / "32x32.png").write_bytes(pngs[32])
        (icons / "128x128.png").write_bytes(pngs[128])
        (icons / "128x128@2x.png").write_bytes(pngs[256])
        icns({s: pngs[s] for s in (16, 32, 64, 128, 256, 512)}, icons / "icon.icns")
        sizes = [str(Path(tmp) / f"{s}.png") for s in (16, 24, 32, 48, 64, 256)]
        subprocess.run(["convert", *sizes, str(icons / "icon.ico")], check=True)


if __name__ == "__main__":
    main()
