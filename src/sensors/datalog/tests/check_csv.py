#!/usr/bin/env python3
"""Reads produced CSV files with Python's csv module and compares each with its
expected table. The argument is a JSON manifest: a list of objects with "file",
"delimiter" ("," ";" or "tab") and "rows" (the expected list of rows). Comment
lines ("# ...") and empty lines are skipped; ", " and "; " separators are read
with skipinitialspace."""
import csv
import json
import sys


def check(case) -> bool:
    delimiter = "\t" if case["delimiter"] == "tab" else case["delimiter"]
    with open(case["file"], encoding="utf-8-sig", newline="") as f:
        lines = [line for line in f if not line.startswith("#") and line.strip("\r\n") != ""]
    rows = list(csv.reader(lines, delimiter=delimiter, skipinitialspace=True))
    expected = case["rows"]
    ok = True
    if rows != expected:
        print(f"{case['file']}: parsed rows differ from the expected table", file=sys.stderr)
        for i in range(max(len(rows), len(expected))):
            got = rows[i] if i < len(rows) else None
            want = expected[i] if i < len(expected) else None
            if got != want:
                print(f"  row {i}: got {got!r}, expected {want!r}", file=sys.stderr)
        ok = False
    widths = {len(row) for row in rows}
    if len(widths) > 1:
        print(f"{case['file']}: rows have different widths: {sorted(widths)}", file=sys.stderr)
        ok = False
    return ok


def main() -> int:
    if len(sys.argv) != 2:
        print("usage: check_csv.py MANIFEST_JSON", file=sys.stderr)
        return 2
    with open(sys.argv[1], encoding="utf-8") as f:
        cases = json.load(f)
    results = [check(case) for case in cases]
    return 0 if cases and all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
