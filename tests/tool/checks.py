"""The tool tests' one way to record a failed check and go on: each failure
is printed at once and kept in `failures`, which the script counts at the end."""

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)
    return cond
