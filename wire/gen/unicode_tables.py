#!/usr/bin/env python3
"""Generates wire/unicode_tables.cc, the Unicode data behind wire/text.h.

Regenerate after a Unicode update (Debian package `unicode-data` puts the files in
/usr/share/unicode):

    python3 wire/gen/unicode_tables.py /usr/share/unicode > wire/unicode_tables.cc

Inputs: UnicodeData.txt (simple case mappings), SpecialCasing.txt (the unconditional full
mappings only; language- and context-dependent lines are skipped, except that the C++ side
handles Final_Sigma itself), PropList.txt (White_Space) and DerivedCoreProperties.txt (Cased,
Case_Ignorable, used for the final-sigma rule).

Case mappings are emitted as runs: a run maps first, first+stride, ..., last to cp+delta, with
stride 1 or 2 (2 covers the alternating upper/lower pairs of Latin Extended and Cyrillic).
Multi-scalar mappings live in a separate small table that takes precedence over the runs.
The tables are packed by this script and fenced from clang-format, so the output is stable.
"""

import os
import re
import sys


def read_lines(path):
    with open(path, encoding="utf-8") as f:
        for raw in f:
            line = raw.split("#", 1)[0].strip()
            if line:
                yield line


def version_of(path):
    with open(path, encoding="utf-8") as f:
        first = f.readline()
    m = re.search(r"-(\d+\.\d+\.\d+)\.txt", first)
    return m.group(1) if m else "unknown"


def parse_range(text):
    text = text.strip()
    if ".." in text:
        a, b = text.split("..")
        return int(a, 16), int(b, 16)
    cp = int(text, 16)
    return cp, cp


def property_ranges(path, name):
    ranges = []
    for line in read_lines(path):
        fields = [f.strip() for f in line.split(";")]
        if len(fields) >= 2 and fields[1] == name:
            ranges.append(parse_range(fields[0]))
    return merge_ranges(ranges)


def merge_ranges(ranges):
    merged = []
    for a, b in sorted(ranges):
        if merged and a <= merged[-1][1] + 1:
            merged[-1] = (merged[-1][0], max(merged[-1][1], b))
        else:
            merged.append((a, b))
    return merged


def simple_mappings(path):
    upper, lower = {}, {}
    for line in read_lines(path):
        fields = line.split(";")
        cp = int(fields[0], 16)
        if fields[12]:
            upper[cp] = int(fields[12], 16)
        if fields[13]:
            lower[cp] = int(fields[13], 16)
    return upper, lower


def special_mappings(path, simple_upper, simple_lower):
    """Unconditional full mappings that differ from the simple ones."""
    upper, lower = {}, {}
    for line in read_lines(path):
        fields = [f.strip() for f in line.split(";")]
        if len(fields) > 4 and fields[4]:
            continue  # conditional (language or context)
        cp = int(fields[0], 16)
        low = [int(x, 16) for x in fields[1].split()]
        up = [int(x, 16) for x in fields[3].split()]
        if up != [simple_upper.get(cp, cp)]:
            upper[cp] = up
        if low != [simple_lower.get(cp, cp)]:
            lower[cp] = low
    return upper, lower


def runs(mapping):
    """Greedy cover of {cp: target} by (first, last, delta, stride) runs."""
    cps = sorted(mapping)
    present = set(cps)
    done = set()
    out = []
    for cp in cps:
        if cp in done:
            continue
        delta = mapping[cp] - cp
        best = (cp, 1)
        for stride in (1, 2):
            last = cp
            # A stride-2 run may not step over a mapped code point: run intervals stay
            # disjoint, which the binary search relies on.
            while (last + stride in present and last + stride not in done
                   and mapping[last + stride] - (last + stride) == delta
                   and (stride == 1 or last + 1 not in present)):
                last += stride
            if last > best[0] or (last == best[0] and stride == 1):
                if last > best[0]:
                    best = (last, stride)
        last, stride = best
        for c in range(cp, last + 1, stride):
            done.add(c)
        out.append((cp, last, delta, stride))
    out.sort()
    for i in range(1, len(out)):
        assert out[i][0] > out[i - 1][1], "overlapping runs"
    return out


def emit_array(decl, entries):
    """Prints entries packed into lines of at most 100 columns."""
    print(f"{decl}[] = {{")
    line = "   "
    for entry in entries:
        piece = f" {entry},"
        if len(line) + len(piece) > 100:
            print(line)
            line = "   "
        line += piece
    print(line)
    print("};")
    print()


def emit_ranges(name, ranges):
    emit_array(f"const CodeRange {name}", [f"{{0x{a:04X}, 0x{b:04X}}}" for a, b in ranges])


def emit_runs(name, items):
    emit_array(f"const CaseRun {name}",
               [f"{{0x{a:04X}, 0x{b:04X}, {d}, {s}}}" for a, b, d, s in items])


def emit_special(name, mapping):
    entries = []
    for cp in sorted(mapping):
        to = mapping[cp]
        assert 0 < len(to) <= 3
        padded = ", ".join(f"0x{c:04X}" for c in to + [0] * (3 - len(to)))
        entries.append(f"{{0x{cp:04X}, {len(to)}, {{{padded}}}}}")
    emit_array(f"const SpecialCase {name}", entries)


def main():
    ucd = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/unicode"
    data = os.path.join(ucd, "UnicodeData.txt")
    special = os.path.join(ucd, "SpecialCasing.txt")
    proplist = os.path.join(ucd, "PropList.txt")
    derived = os.path.join(ucd, "DerivedCoreProperties.txt")

    simple_upper, simple_lower = simple_mappings(data)
    full_upper, full_lower = special_mappings(special, simple_upper, simple_lower)
    upper_runs = runs({cp: t for cp, t in simple_upper.items() if cp not in full_upper})
    lower_runs = runs({cp: t for cp, t in simple_lower.items() if cp not in full_lower})

    print("// Generated by wire/gen/unicode_tables.py from the Unicode Character Database "
          f"{version_of(proplist)}.")
    print("// Do not edit; regenerate with:")
    print("//   python3 wire/gen/unicode_tables.py /usr/share/unicode > wire/unicode_tables.cc")
    print()
    print('#include "wire/unicode_tables.h"')
    print()
    print("namespace wire::unicode {")
    print("namespace {")
    print()
    print("// clang-format off")
    emit_ranges("kWhiteSpace", property_ranges(proplist, "White_Space"))
    emit_ranges("kCased", property_ranges(derived, "Cased"))
    emit_ranges("kCaseIgnorable", property_ranges(derived, "Case_Ignorable"))
    emit_runs("kUpperRuns", upper_runs)
    emit_runs("kLowerRuns", lower_runs)
    emit_special("kUpperSpecial", full_upper)
    emit_special("kLowerSpecial", full_lower)
    print("// clang-format on")
    print()
    print("}  // namespace")
    print()
    for name, kind in (("white_space", "kWhiteSpace"), ("cased", "kCased"),
                       ("case_ignorable", "kCaseIgnorable")):
        print(f"std::span<const CodeRange> {name}_ranges() {{ return {kind}; }}")
    print("std::span<const CaseRun> upper_runs() { return kUpperRuns; }")
    print("std::span<const CaseRun> lower_runs() { return kLowerRuns; }")
    print("std::span<const SpecialCase> upper_special() { return kUpperSpecial; }")
    print("std::span<const SpecialCase> lower_special() { return kLowerSpecial; }")
    print()
    print("}  // namespace wire::unicode")


if __name__ == "__main__":
    main()
