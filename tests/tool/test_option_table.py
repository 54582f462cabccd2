#!/usr/bin/python3
"""naro-track's option table against everything that should agree with it.

Usage: test_option_table.py NARO_TRACK

- the batch's copy (python/naroresample/_track_options.py) is what
  `naro-track --options-json` prints;
- --help names exactly the table's options;
- naro-track takes every row as the table describes it (a value of its kind);
- the batch's command line takes every row it passes on, and what it hands
  naro-track for it is taken by naro-track.
"""
import argparse
import json
import os
import re
import subprocess
import sys

TOOL = sys.argv[1]
from checks import check, failures  # noqa: E402


def tool(args):
    p = subprocess.run([TOOL] + args, capture_output=True, text=True, timeout=60)
    return p.returncode, p.stdout, p.stderr


from naroresample import _track_options, batch  # noqa: E402

# A value of each kind that naro-track takes.
SAMPLES = {"int": "1", "float": "0.5", "list": "1", "range": "100:200", "auto": "auto",
           "file": "pulses.txt", "bytes": "1M", "bandwidth": "2%", "sensitivity": "0:100mV/g", "text": "out",
           "limit": "2:0.5g", "address": "127.0.0.1:0"}


def sample(row):
    return [] if row["kind"] == "flag" else [row["choices"][0] if row["kind"] == "choice" else SAMPLES[row["kind"]]]


def parsed_by_tool(args):
    """naro-track parsed `args` (names and values) and then met two
    recordings: a usage error that comes only after every option was read."""
    rc, _, err = tool(args + ["first.wav", "second.wav"])
    return rc == 2 and "more than one recording given ('first.wav' and 'second.wav')" in err, err


# ---- the batch's copy is the tool's table
rc, out, err = tool(["--options-json"])
table = json.loads(out) if check(rc == 0, "--options-json failed: %s" % err) else []
check(table == _track_options.OPTIONS,
      "python/naroresample/_track_options.py differs from `naro-track --options-json`: run "
      "tools/naro-track/write_option_table.py %s" % TOOL)
check(len(table) > 40, "the table has only %d rows" % len(table))

# ---- --help names exactly the table's options
rc, usage, _ = tool(["--help"])
in_help = set(re.findall(r"(?<![\w-])--[a-z][a-z0-9-]*", usage))
in_table = {"--" + row["name"] for row in table}
check(in_help == in_table, "--help and the table differ: only in --help %s, only in the table %s"
      % (sorted(in_help - in_table), sorted(in_table - in_help)))
for row in table:
    for spelling in row["option"].split(","):
        check(re.search(r"^ +(-\w, )?.*%s\b" % re.escape(spelling), usage, re.M) is not None,
              "--help has no line for %s" % spelling)

# ---- naro-track takes every row as described, and refuses a name it lacks
for row in table:
    for spelling in row["option"].split(","):
        ok, err = parsed_by_tool([spelling] + sample(row))
        check(ok, "naro-track does not take %s %s: %s" % (spelling, sample(row), err.strip()))
ok, err = parsed_by_tool(["--no-such-option"])
check(not ok and "unknown option --no-such-option" in err, "an unknown option: %s" % err.strip())
for row in table:
    if row["kind"] in ("int", "float", "choice", "range", "list"):
        rc, _, err = tool(["--" + row["name"], "x!", "first.wav"])
        check(rc == 2 and "--" + row["name"] in err, "%s x!: %d %s" % (row["name"], rc, err.strip()))

# ---- the batch passes on exactly the rows marked for it, as naro-track takes them
parser = argparse.ArgumentParser()
batch.register(parser.add_subparsers(dest="command"))
batch_rows = [row for row in table if row["batch"]]
check([name for name, _ in batch.TRACK_OPTIONS] == [r["name"].replace("-", "_") for r in batch_rows],
      "batch.TRACK_OPTIONS names other options than the table's batch rows")
check(len(batch_rows) >= 30, "only %d options reach the batch" % len(batch_rows))
for row in batch_rows:
    option = "--" + row["name"]
    args = parser.parse_args(["batch", "--out", "o", option] + sample(row))
    options = batch.canonical_options({k: getattr(args, k) for k, _ in batch.TRACK_OPTIONS})
    handed = batch.track_arguments(options, "pulses.txt")
    check(handed[0] == option and len(handed) == 1 + len(sample(row)),
          "the batch hands naro-track %s for %s %s" % (handed, option, sample(row)))
    ok, err = parsed_by_tool(handed)
    check(ok, "naro-track does not take the batch's %s: %s" % (handed, err.strip()))

print("%d options, %d through the batch" % (len(table), len(batch_rows)))
if failures:
    print("%d failures" % len(failures))
    sys.exit(1)
print("all passed")
