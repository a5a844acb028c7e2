#!/usr/bin/python3
"""Draws the brackenhue logo.

Writes brackenhue-logo.svg beside this script (the source of the artwork:
the emblem and the wordmark as plain paths, no font needed to show it) and,
when rsvg-convert is present, renders it to ui/assets/brackenhue-logo.png
(1593 x 400, RGBA).

Needs Debian's python3-fonttools and python3-brotli (to read the WOFF2 face)
and librsvg2-bin (rsvg-convert). Run it only to change the artwork; the
build uses the committed PNG.
"""
import os
import subprocess
import sys

from fontTools.pens.svgPathPen import SVGPathPen
from fontTools.pens.transformPen import TransformPen
from fontTools.ttLib import TTFont

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
FONT = os.path.join(ROOT, "ui", "assets", "montserrat-alternates-800-latin.woff2")
SVG = os.path.join(HERE, "brackenhue-logo.svg")
PNG = os.path.join(ROOT, "ui", "assets", "brackenhue-logo.png")

W, H = 1593, 400
CREAM = "#faf4e1"
RAMP = ["#8ac86f", "#56a94f", "#4fa74c", "#3f9042"]
WORD = "brackenhue"


def emblem():
    """A cream upright bar, then four green wedges that recede: each lower
    and narrower than the one before, their tops sloping down to the right,
    all standing on one base line."""
    base = 352
    parts = [
        f'<rect x="24" y="48" width="54" height="{base - 48}" rx="10" fill="{CREAM}"/>'
    ]
    x = 96
    for i, colour in enumerate(RAMP):
        width = 62 - 8 * i
        height = 290 - 58 * i
        top = base - height
        drop = 26 - 3 * i
        r = 8
        # A wedge with rounded lower corners.
        d = (
            f"M{x},{top} L{x + width},{top + drop} L{x + width},{base - r} "
            f"Q{x + width},{base} {x + width - r},{base} L{x + r},{base} "
            f"Q{x},{base} {x},{base - r} Z"
        )
        parts.append(f'<path d="{d}" fill="{colour}"/>')
        x += width + 12
    return parts, x


def wordmark(left):
    font = TTFont(FONT)
    cmap = font.getBestCmap()
    glyphs = font.getGlyphSet()
    hmtx = font["hmtx"]
    upm = font["head"].unitsPerEm
    names = [cmap[ord(c)] for c in WORD]
    tracking = -0.01 * upm
    advance = sum(hmtx[n][0] for n in names) + tracking * (len(names) - 1)
    # Fill the width left of the emblem, with a margin on the right.
    right_margin = 24
    scale = (W - left - right_margin) / advance
    ascender = font["OS/2"].sCapHeight or int(0.7 * upm)
    # Stand the letters on the emblem's base line.
    baseline = 352
    paths = []
    x = 0.0
    for n in names:
        pen = SVGPathPen(glyphs)
        glyphs[n].draw(TransformPen(pen, (scale, 0, 0, -scale, left + x * scale, baseline)))
        d = pen.getCommands()
        if d:
            paths.append(f'<path d="{d}" fill="{CREAM}"/>')
        x += hmtx[n][0] + tracking
    return paths, ascender * scale


def main():
    emblem_parts, right = emblem()
    word_parts, _ = wordmark(right + 40)
    svg = [
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{W}" height="{H}" '
        f'viewBox="0 0 {W} {H}">',
        "<title>brackenhue</title>",
        *emblem_parts,
        *word_parts,
        "</svg>",
    ]
    with open(SVG, "w", encoding="utf-8") as f:
        f.write("\n".join(svg) + "\n")
    try:
        subprocess.run(
            ["rsvg-convert", "-w", str(W), "-h", str(H), "-o", PNG, SVG], check=True
        )
    except FileNotFoundError:
        print("rsvg-convert not found: wrote only the SVG", file=sys.stderr)


if __name__ == "__main__":
    main()
