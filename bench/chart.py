#!/usr/bin/env python3
"""Draws the benchmark's cases as a small SVG bar chart from the CSV that
run_bench.py --csv writes: for each case, every command's time as a multiple
of cat's (the median of the per-run ratios, with their range as a line), so
that Yarnel, the previous build and the floor stand side by side. Plain SVG,
written by hand: nothing to install.

    chart.py RUN.csv OUT.svg [--title TEXT]
"""
import argparse
import csv
import html
import math

ORDER = ["Yarnel", "baseline", "floor", "cat"]
NAMES = {"Yarnel": "Yarnel", "baseline": "previous build", "floor": "floor", "cat": "cat"}
COLOURS = {"Yarnel": "#1f77b4", "baseline": "#aec7e8", "floor": "#2ca02c", "cat": "#7f7f7f"}


def read(path):
    """Cases in file order, each a label and its commands' ratios."""
    cases = {}
    with open(path, newline="") as f:
        for row in csv.DictReader(f):
            case = cases.setdefault(row["case"], {"label": row["label"], "runs": row["runs"], "bars": {}})
            case["bars"][row["command"]] = tuple(float(row[k]) for k in ("to_cat", "to_cat_low", "to_cat_high"))
    return cases


def nice_top(value):
    """A round top for the scale, and the step of its lines."""
    if value <= 1:
        return 1.0, 0.25
    top = float(math.ceil(value))
    step = 1.0 if top <= 10 else float(math.ceil(top / 5))
    return top, step


def draw(cases, title):
    commands = [c for c in ORDER if any(c in case["bars"] for case in cases.values())]
    bar, gap, left, top_margin, height = 22, 26, 56, 40, 220
    group = bar * len(commands) + gap
    width = max(left + group * len(cases) + 20, 560)
    legend_y = top_margin + height + 40
    total_height = legend_y + 16 + 15 * len(cases)
    # Scaled to the bars, not to the widest range: one run slowed by the
    # machine would squash every bar; a range past the top is cut there.
    highest = max(middle for case in cases.values() for middle, _, _ in case["bars"].values())
    top, tick = nice_top(highest * 1.15)

    def y(value):
        return top_margin + height - min(value, top) / top * height

    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{total_height}" '
           f'font-family="sans-serif" font-size="11">',
           f'<rect width="{width}" height="{total_height}" fill="white"/>',
           f'<text x="{left}" y="16" font-size="12">{html.escape(title)}</text>',
           f'<text x="{left}" y="30" fill="#555">time as a multiple of cat\'s (median of the per-run ratios; '
           f'line: their range)</text>']
    value = 0.0
    while value <= top + 1e-9:
        out.append(f'<line x1="{left}" x2="{width - 10}" y1="{y(value):.1f}" y2="{y(value):.1f}" '
                   f'stroke="#ddd"/>')
        out.append(f'<text x="{left - 6}" y="{y(value) + 4:.1f}" text-anchor="end">{value:g}</text>')
        value += tick
    for k, (name, case) in enumerate(cases.items()):
        x0 = left + gap / 2 + k * group
        for j, command in enumerate(commands):
            if command not in case["bars"]:
                continue
            middle, low, high = case["bars"][command]
            x = x0 + j * bar
            out.append(f'<rect x="{x:.1f}" y="{y(middle):.1f}" width="{bar - 3}" '
                       f'height="{y(0) - y(middle):.1f}" fill="{COLOURS[command]}">'
                       f'<title>{html.escape(NAMES[command])}: {middle:.2f} ({low:.2f}-{high:.2f})</title></rect>')
            centre = x + (bar - 3) / 2
            out.append(f'<line x1="{centre:.1f}" x2="{centre:.1f}" y1="{y(low):.1f}" y2="{y(high):.1f}" '
                       f'stroke="black"/>')
            out.append(f'<text x="{centre:.1f}" y="{y(high) - 3:.1f}" text-anchor="middle" '
                       f'font-size="9">{middle:.2f}</text>')
        out.append(f'<text x="{x0 + (group - gap) / 2:.1f}" y="{y(0) + 14:.1f}" text-anchor="middle">'
                   f'{html.escape(name)}</text>')
        out.append(f'<text x="{left}" y="{legend_y + 18 + 15 * k}" fill="#333">'
                   f'{html.escape(name)}: {html.escape(case["label"])}</text>')
    out.append(f'<line x1="{left}" x2="{width - 10}" y1="{y(0):.1f}" y2="{y(0):.1f}" stroke="black"/>')
    x = left
    for command in commands:
        out.append(f'<rect x="{x}" y="{legend_y - 9}" width="10" height="10" fill="{COLOURS[command]}"/>')
        out.append(f'<text x="{x + 14}" y="{legend_y}">{html.escape(NAMES[command])}</text>')
        x += 14 + 7 * len(NAMES[command]) + 20
    out.append("</svg>")
    return "\n".join(out) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("csv")
    parser.add_argument("svg")
    parser.add_argument("--title", default="Yarnel, the previous build, the floor and cat")
    args = parser.parse_args()
    cases = read(args.csv)
    if not cases:
        raise SystemExit(f"{args.csv}: no cases")
    with open(args.svg, "w") as f:
        f.write(draw(cases, args.title))


if __name__ == "__main__":
    main()
