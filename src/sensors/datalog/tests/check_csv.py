#!/usr/bin/env python3
"""Reads a produced CSV file with Python's csv module and compares it with the
expected table (a JSON list of rows). Comment lines ("# ...") and empty lines are
skipped; ", " and "; " separators are read with skipinitialspace."""
import csv
import json
import sys


def main() -> int:
    if len(sys.argv) != 4:
        print("usage: check_csv.py FILE DELIMITER EXPECTED_JSON", file=sys.stderr)
        return 2
    path, delimiter, expected_path = sys.argv[1], sys.argv[2], sys.argv[3]
    if delimiter == "tab":
        delimiter = "\t"
    with open(expected_path, encoding="utf-8") as f:
        expected = json.load(f)
    with open(path, encoding="utf-8-sig", newline="") as f:
        lines = [line for line in f if not line.startswith("#") and line.strip("\r\n") != ""]
    rows = list(csv.reader(lines, delimiter=delimiter, skipinitialspace=True))
    if rows != expected:
        print("parsed rows differ from the expected table", file=sys.stderr)
        for i in range(max(len(rows), len(expected))):
            got = rows[i] if i < len(rows) else None
            want = expected[i] if i < len(expected) else None
            if got != want:
                print(f"row {i}: got {got!r}, expected {want!r}", file=sys.stderr)
        return 1
    widths = {len(row) for row in rows}
    if len(widths) > 1:
        print(f"rows have different widths: {sorted(widths)}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
