"""Locating and loading libnaroresample, and the ctypes signatures of its calls.

The signatures below mirror include/naro_resample.h argument for argument.
"""

import ctypes
import ctypes.util
import glob
import os
import subprocess
import threading

c_int32 = ctypes.c_int32
c_uint32 = ctypes.c_uint32
c_double = ctypes.c_double
c_char_p = ctypes.c_char_p
P_int32 = ctypes.POINTER(ctypes.c_int32)
P_double = ctypes.POINTER(ctypes.c_double)
PP_double = ctypes.POINTER(ctypes.POINTER(ctypes.c_double))  # const double *const *

# name: (argtypes) -- every call returns int32_t.
SIGNATURES = {
    "NAROResample_init": (
        c_int32,    # num_channels
        c_int32,    # num_tach_channels
        c_double,   # sample_rate
        c_int32,    # oversample_rate
        c_int32,    # block_size
        c_int32,    # pulses_per_rev
        c_int32,    # phase_ref_channel
        c_int32,    # freq_ref_channel
        c_int32,    # arm_source
        c_int32,    # arm_count
        c_int32,    # trigger_source
        c_int32,    # trigger_count
        c_double,   # trigger_spacing
        c_uint32,   # debug_flags
        P_int32,    # out_handle
    ),
    "NAROResample_close": (c_int32,),
    "NAROResample_reset": (c_int32,),
    "NAROResample_revision_query": (P_int32, P_int32, P_int32),
    "NAROResample_get_error": (c_int32, P_int32, c_int32, c_char_p),
    "NAROResample_error_message": (c_int32, c_int32, c_char_p),
    "NAROResample_order_setup": (c_int32, c_double, c_double, P_int32),
    "NAROResample_arm_setup": (c_int32, c_double, c_double, c_double, c_int32),
    "NAROResample_analog_trigger_setup": (c_int32, c_double, c_double, c_int32),
    "NAROResample_process": (
        c_int32,    # handle
        c_int32,    # num_blocks
        P_double,   # data
        c_double,   # data_seconds
        c_double,   # data_fraction
        P_int32,    # edge_counts
        PP_double,  # edge_seconds
        PP_double,  # edge_fractions
        c_int32,    # max_records
        c_int32,    # output_capacity
        P_int32,    # out_freq_channel
        P_int32,    # out_records_done
        P_double,   # out_record_seconds
        P_double,   # out_record_fraction
        P_double,   # out_record_rpm
        P_double,   # out_point_seconds
        P_double,   # out_point_fraction
        P_double,   # out_data
        P_double,   # out_rpm
        P_double,   # out_time_seconds
        P_double,   # out_time_fraction
        P_int32,    # out_state
    ),
    "NAROResample_abort": (c_int32,),
}

def status_message(library, function, code, size):
    """A C library's message for a status code, read through its `function`
    (code, size, buffer)."""
    buf = ctypes.create_string_buffer(size)
    if getattr(library, function)(int(code), size, buf) != 0:
        return "Unknown status code %d." % code
    return buf.value.decode("ascii", "replace")


class CodedError(Exception):
    """A refusal of one of the C libraries: its status code and message."""

    def __init__(self, code, message):
        self.code = int(code)
        super().__init__("%s (%d)" % (message, self.code))


class Search:
    """Where one of the project's libraries is looked for: its name (lib<name>.so
    with SONAME lib<name>.so.1), the environment variable naming it, the name
    under which cmake --install records it in _installed.py, and the ctypes
    signatures of its calls (all return int32_t)."""

    def __init__(self, name, env, installed, signatures):
        self.name, self.env, self.installed = name, env, installed
        self.signatures = signatures
        self.sonames = ("lib%s.so" % name, "lib%s.so.1" % name)

    def __repr__(self):
        return "Search(%r)" % self.name


RESAMPLER = Search("naroresample", "NARO_LIBRARY", "LIBRARY", SIGNATURES)
LIBRARY_ENV = RESAMPLER.env
_SONAMES = RESAMPLER.sonames

# The libraries loaded so far, by search and resolved name; _lock guards it.
_loaded = {}
_lock = threading.Lock()


def _source_root():
    """The source tree this package lives in (python/naroresample -> top)."""
    here = os.path.dirname(os.path.abspath(__file__))
    return os.path.dirname(os.path.dirname(here))


def _is_sanitized(path):
    """True for a library built with AddressSanitizer: such a library cannot be
    loaded into an uninstrumented interpreter (the runtime aborts the process)."""
    try:
        with open(path, "rb") as f:
            blob = f.read()
    except OSError:
        return True
    return b"libasan.so" in blob or b"__asan_init" in blob


def tree_candidates(root=None, which=RESAMPLER):
    """Libraries built in the source tree (build*/ directories, any depth up to
    three), uninstrumented ones only, newest first."""
    root = root or _source_root()
    found = []
    for pattern in ("build*/", "build*/*/", "build*/*/*/"):
        found.extend(glob.glob(os.path.join(root, pattern + which.sonames[0])))
    found = [os.path.realpath(p) for p in found]
    found = sorted(set(p for p in found if os.path.isfile(p) and not _is_sanitized(p)),
                   key=os.path.getmtime, reverse=True)
    return found


def _bundled(which=RESAMPLER):
    """The library that pip built into this package (its lib/ folder holds
    every library of the project under its SONAME), or None."""
    here = os.path.dirname(os.path.abspath(__file__))
    for name in (which.sonames[1], which.sonames[0]):
        path = os.path.join(here, "lib", name)
        if os.path.isfile(path):
            return path
    return None


def _installed_beside(which=RESAMPLER):
    """The library installed together with this package by cmake --install
    (which writes _installed.py with each library's path relative to the
    package), or None."""
    try:
        from . import _installed
    except ImportError:
        return None
    relative = getattr(_installed, which.installed, None)
    if not relative:
        return None
    here = os.path.dirname(os.path.abspath(__file__))
    path = os.path.normpath(os.path.join(here, relative))
    return path if os.path.isfile(path) else None


def _from_pkg_config(which=RESAMPLER):
    """The library in the libdir that pkg-config gives for naroresample (every
    library of the project is installed there), or None."""
    try:
        out = subprocess.run(["pkg-config", "--variable=libdir", "naroresample"],
                             capture_output=True, text=True, timeout=10)
    except (OSError, subprocess.SubprocessError):
        return None
    libdir = out.stdout.strip()
    if out.returncode != 0 or not libdir:
        return None
    for name in (which.sonames[1], which.sonames[0]):
        path = os.path.join(libdir, name)
        if os.path.isfile(path):
            return path
    return None


def _from_loader(which=RESAMPLER):
    """The library's name when the dynamic loader finds it (ldconfig cache,
    LD_LIBRARY_PATH, default directories), or None."""
    for name in (which.sonames[1], ctypes.util.find_library(which.name)):
        if not name:
            continue
        try:
            ctypes.CDLL(name)
        except OSError:
            continue
        return name
    return None


def _in_source_tree():
    root = _source_root()
    return os.path.isfile(os.path.join(root, "include", "naro_resample.h"))


def find_library(path=None, which=RESAMPLER):
    """Return the path (or loader name) of the library to load.

    Order: an explicit path, the library's environment variable (NARO_LIBRARY
    for libnaroresample), the library pip built into this package, the library
    installed with this package by cmake --install, the libdir pkg-config gives for naroresample, the dynamic
    loader's search path (ldconfig cache, LD_LIBRARY_PATH), and last, when this
    package is used from its source tree, the newest uninstrumented library
    built in a build*/ directory."""
    if path:
        return os.fspath(path)
    env = os.environ.get(which.env)
    if env:
        return env
    for look in (_bundled, _installed_beside, _from_pkg_config, _from_loader):
        found = look(which)
        if found:
            return found
    if _in_source_tree():
        tree = tree_candidates(which=which)
        if tree:
            return tree[0]
    return which.sonames[1]


class Library:
    """The calls of one loaded library, with their signatures set. `raw` is the
    ctypes library itself.

    ctypes lets go of the interpreter lock during a call, so calls from several
    threads reach the library at the same time. libnaroresample allows that for
    different sessions (open and close included); calls on one session are
    serialised by its Session."""

    def __init__(self, raw, path, which=RESAMPLER):
        self.raw = raw
        self.path = path
        for name, argtypes in which.signatures.items():
            fn = getattr(raw, name)
            fn.argtypes = argtypes
            fn.restype = c_int32
            setattr(self, name, fn)

    def __repr__(self):
        return "Library(%r)" % self.path


def load(path=None, which=RESAMPLER):
    """Load the library (once per resolved name) and set its signatures.
    Raises OSError naming every place looked at when nothing loads."""
    name = find_library(path, which)
    with _lock:
        lib = _loaded.get((which.name, name))
        if lib is not None:
            return lib
        try:
            lib = ctypes.CDLL(name)
        except OSError as exc:
            raise OSError(
                "cannot load lib%s from %r (%s); looked at %s, "
                "the package's own lib/ folder (pip), cmake --install beside this package, pkg-config (PKG_CONFIG_PATH), the "
                "loader's path (LD_LIBRARY_PATH, ldconfig) and build*/ directories of the "
                "source tree: install the library, or set %s to its path"
                % (which.name, name, exc, which.env, which.env)) from exc
        _loaded[(which.name, name)] = Library(lib, name, which)
        return _loaded[(which.name, name)]


def revision(path=None):
    """The library revision as (major, minor, revision)."""
    lib = load(path)
    a, b, c = c_int32(), c_int32(), c_int32()
    lib.NAROResample_revision_query(ctypes.byref(a), ctypes.byref(b), ctypes.byref(c))
    return (a.value, b.value, c.value)
