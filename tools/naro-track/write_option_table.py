#!/usr/bin/python3
"""Writes naro-track's option table as a Python module for the batch.

Usage: write_option_table.py NARO_TRACK [OUT]

Runs `NARO_TRACK --options-json` and writes the table to OUT (default:
python/naroresample/_track_options.py in this source tree). Run it after
changing tools/naro-track/option_table.cpp; tests/tool/test_option_table.py
fails while the two differ.
"""
import json
import os
import pprint
import subprocess
import sys

HEADER = '''"""naro-track's options, one dict per option in the order the command line
takes them: name (the long option without its dashes), option (its spellings),
kind, metavar, choices, summary, tracking (selects the tracking) and batch
(the batch passes it to every recording).

Generated from `naro-track --options-json` by
tools/naro-track/write_option_table.py; do not edit.
"""

'''


def module_text(table):
    return HEADER + "OPTIONS = " + pprint.pformat(table, width=100, sort_dicts=False) + "\n"


def read_table(exe):
    out = subprocess.run([exe, "--options-json"], check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def main(argv):
    if len(argv) not in (2, 3):
        print(__doc__, file=sys.stderr)
        return 2
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    out = argv[2] if len(argv) == 3 else os.path.join(root, "python", "naroresample", "_track_options.py")
    text = module_text(read_table(argv[1]))
    tmp = out + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, out)
    print("wrote", out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
