"""What the tool tests share: one way to record a failed check and go on
(each failure is printed at once and kept in `failures`, which the script
counts at the end), and the frames of a WAV the tool wrote."""

import struct

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)
    return cond


def wav_frames(path):
    """The format and data chunks of a WAV."""
    b = open(path, "rb").read()
    i, fmt = 12, None
    while i < len(b):
        cid, size = b[i:i + 4], struct.unpack("<I", b[i + 4:i + 8])[0]
        if cid == b"fmt ":
            fmt = b[i + 8:i + 8 + size]
        if cid == b"data":
            return fmt, b[i + 8:i + 8 + size]
        i += 8 + size + (size & 1)
    raise ValueError("no data chunk in %s" % path)
