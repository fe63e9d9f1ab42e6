#!/usr/bin/env python3
# Generates src/base/unicode_props_data.cpp: the per-code-point properties that host name checks
# need and the IDNA library does not expose (bidi class, joining type, marks, viramas, NFC-safe
# boundaries), and the host-name mapping changes made after the library's Unicode 14 table.
# Input: the Unicode Character Database as Debian's `unicode-data` package installs it.
import re
import sys

UCD = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/unicode"
OUT = sys.argv[2] if len(sys.argv) > 2 else "src/base/unicode_props_data.cpp"
N = 0x110000

BIDI = {"L": 0, "R": 1, "AL": 2, "AN": 3, "EN": 4, "ES": 5, "CS": 6, "ET": 7, "ON": 8, "BN": 9,
        "NSM": 10}
BIDI_OTHER = 11
BIDI_LONG = {"Left_To_Right": "L", "Right_To_Left": "R", "Arabic_Letter": "AL",
             "Arabic_Number": "AN", "European_Number": "EN", "European_Separator": "ES",
             "Common_Separator": "CS", "European_Terminator": "ET", "Other_Neutral": "ON",
             "Boundary_Neutral": "BN", "Nonspacing_Mark": "NSM"}
JOINING = {"U": 0, "L": 1, "D": 2, "R": 3, "T": 4, "C": 5}


def ranges(path, field=1):
    """Yields (first, last, value) from a UCD file, honouring `# @missing` default lines."""
    with open(path, encoding="utf-8") as f:
        for line in f:
            m = re.match(r"#\s*@missing:\s*([0-9A-F]+)\.\.([0-9A-F]+)\s*;\s*(.*)$", line)
            if m:
                parts = [p.strip() for p in m.group(3).split(";")]
                yield int(m.group(1), 16), int(m.group(2), 16), parts, True
                continue
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            parts = [p.strip() for p in line.split(";")]
            cps = parts[0].split("..")
            first = int(cps[0], 16)
            last = int(cps[-1], 16)
            yield first, last, parts[1:], False


def fill(path, convert, default):
    table = [default] * N
    explicit = []
    for first, last, parts, missing in ranges(path):
        value = convert(parts)
        if value is None:
            continue
        if missing:
            for cp in range(first, last + 1):
                table[cp] = value
        else:
            explicit.append((first, last, value))
    for first, last, value in explicit:
        for cp in range(first, last + 1):
            table[cp] = value
    return table


bidi = fill(f"{UCD}/extracted/DerivedBidiClass.txt",
            lambda p: BIDI.get(BIDI_LONG.get(p[0], p[0]), BIDI_OTHER), BIDI["L"])
joining = fill(f"{UCD}/extracted/DerivedJoiningType.txt",
               lambda p: JOINING.get(p[0], 0), 0)
category = fill(f"{UCD}/extracted/DerivedGeneralCategory.txt", lambda p: p[0], "Cn")
ccc = fill(f"{UCD}/extracted/DerivedCombiningClass.txt", lambda p: int(p[0]) if p[0].isdigit() else 0, 0)
nfc_qc_yes = fill(f"{UCD}/DerivedNormalizationProps.txt",
                  lambda p: (p[1] in ("Y", "Yes")) if p[0] == "NFC_QC" and len(p) > 1 else None, True)

values = []
for cp in range(N):
    v = bidi[cp] | (joining[cp] << 4)
    if category[cp].startswith("M"):
        v |= 1 << 7
    if ccc[cp] == 9:
        v |= 1 << 8
    if ccc[cp] == 0 and nfc_qc_yes[cp]:
        v |= 1 << 9
    values.append(v)

# ---- mapping overrides: (first, last, kind, target); kind 0 ignored, 1 valid, 2 mapped ----------
IGNORED, VALID, MAPPED = 0, 1, 2
overrides = []
# Later mapping tables no longer keep the IDNA2003-era exclusions: Georgian capitals fold to
# Nuskhuri, these letters fold to their lower case, and capital sharp s keeps its sharp s.
overrides += [(0x10A0, 0x10C5, MAPPED, 0x2D00), (0x10C7, 0x10C7, MAPPED, 0x2D27),
              (0x10CD, 0x10CD, MAPPED, 0x2D2D), (0x04C0, 0x04C0, MAPPED, 0x04CF),
              (0x2132, 0x2132, MAPPED, 0x214E), (0x2183, 0x2183, MAPPED, 0x2184), (0x1E9E, 0x1E9E, MAPPED, 0x00DF)]
# Compatibility ideographs whose decomposition was corrected: they now map to the correction.
with open(f"{UCD}/NormalizationCorrections.txt", encoding="utf-8") as f:
    for line in f:
        line = line.split("#", 1)[0].strip()
        if line:
            cp, _, corrected, _ = [x.strip() for x in line.split(";")]
            overrides.append((int(cp, 16), int(cp, 16), MAPPED, int(corrected, 16)))
# Default-ignorable fillers and format characters that are now dropped instead of rejected.
# Bidi controls and tag characters stay rejected.
for first, last in [(0x115F, 0x1160), (0x17B4, 0x17B5), (0x180E, 0x180E), (0x206A, 0x206F),
                    (0x3164, 0x3164), (0xFFA0, 0xFFA0), (0x1D173, 0x1D17A)]:
    overrides.append((first, last, IGNORED, 0))
# Code points the library's table predates: letters, marks, digits and symbols are valid, the
# ones with a case or compatibility folding map to it.
nfkc_cf = {}
for first, last, parts, missing in ranges(f"{UCD}/DerivedNormalizationProps.txt"):
    if not missing and parts[0] == "NFKC_CF":
        for cp in range(first, last + 1):
            nfkc_cf[cp] = [int(x, 16) for x in parts[1].split()] if len(parts) > 1 else []
age = fill(f"{UCD}/DerivedAge.txt", lambda p: p[0], None)
for cp in range(N):
    if age[cp] not in ("15.0", "15.1"):
        continue
    if cp in nfkc_cf:
        target = nfkc_cf[cp]
        if len(target) == 1:
            overrides.append((cp, cp, MAPPED, target[0]))
        elif not target:
            overrides.append((cp, cp, IGNORED, 0))
    elif category[cp] not in ("Cc", "Cf", "Co", "Cs", "Cn", "Zs", "Zl", "Zp"):
        overrides.append((cp, cp, VALID, 0))
# Unified ideographs are valid wherever they are assigned; these blocks came after the database
# above (extension I in Unicode 15.1, extension J in 17.0).
overrides += [(0x2EBF0, 0x2EE5D, VALID, 0), (0x323B0, 0x33479, VALID, 0)]
overrides.sort()
merged = []
for o in overrides:
    if merged:
        f0, l0, k0, t0 = merged[-1]
        if k0 == o[2] and l0 + 1 == o[0] and (k0 != MAPPED or t0 + (o[0] - f0) == o[3]):
            merged[-1] = (f0, o[1], k0, t0)
            continue
    merged.append(o)
for a, b in zip(merged, merged[1:]):
    assert a[1] < b[0], "overlapping overrides"

runs = []
for cp, v in enumerate(values):
    if not runs or runs[-1][1] != v:
        runs.append((cp, v))

with open(OUT, "w", encoding="utf-8") as out:
    out.write("// Generated by tools/unicode/gen_idna_props.py from the Unicode Character Database.\n")
    out.write("// Do not edit by hand; rerun the generator when the database is updated.\n")
    out.write('#include "base/unicode_props.hpp"\n\n')
    out.write("namespace korvaset::base::unicode::detail {\n\n")
    out.write("// clang-format off\n")
    out.write(f"const PropRun kPropRuns[{len(runs)}] = {{\n")
    for i in range(0, len(runs), 6):
        chunk = runs[i:i + 6]
        out.write("    " + " ".join(f"{{0x{s:X}, 0x{v:X}}}," for s, v in chunk) + "\n")
    out.write("};\n")
    out.write(f"const std::size_t kPropRunCount = {len(runs)};\n\n")
    out.write(f"const IdnaOverride kIdnaOverrides[{len(merged)}] = {{\n")
    kinds = {IGNORED: "Ignored", VALID: "Valid", MAPPED: "Mapped"}
    for first, last, kind, target in merged:
        out.write(f"    {{0x{first:X}, 0x{last:X}, IdnaStatus::{kinds[kind]}, 0x{target:X}}},\n")
    out.write("};\n")
    out.write(f"const std::size_t kIdnaOverrideCount = {len(merged)};\n")
    out.write("// clang-format on\n\n")
    out.write("}  // namespace korvaset::base::unicode::detail\n")
print(len(runs), "runs,", len(merged), "overrides")
