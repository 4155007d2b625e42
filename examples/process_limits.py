"""This process's limits of mappings (ulimit -v, -d) and sizes as a line
says them, with the standard library alone: the driver holds the limits
against what the libraries map as they load before it loads any of them.

Under a limit they cannot load within, the libraries do not fail: the BLAS
(numpy's, then scipy's) retries the allocation of its buffers for ever as
it loads, spinning, deaf to SIGTERM; past its load, a library that cannot
be mapped fails its import as though it were not built. So such a limit is
refused first, in a line that names it.

What they map, measured as the lowest limit under which the interpreter
imports numpy, scipy, h5py, threadpoolctl, scikit-learn's estimators and
metrics, matplotlib's pyplot and every sorvel module, and makes a product
through the BLAS (less the 17 MB of address space and 8 MB of data the
interpreter holds as it starts), with the BLAS on 1, 2, 4 and 8 threads:
address space 377, 459, 622 and 951 MB, data 196, 279, 443 and 770 MB: 82
MB each thread of the BLAS past the first. `LIBRARIES` and
`LIBRARIES_PER_BLAS_THREAD` hold a margin over those for other releases
of the libraries.
"""
import decimal
import os
import re
import resource

# The rlimits that count this process's mappings: (its name, the field of
# /proc/self/status that counts what it limits, the limit as a line says it).
RLIMITS = {"ulimit -v": ("RLIMIT_AS", "VmSize", "this process's address-space limit, ulimit -v"),
           "ulimit -d": ("RLIMIT_DATA", "VmData", "this process's data limit, ulimit -d")}

# Bytes the libraries map as they load, beyond what the interpreter has
# mapped (see above): under each limit, with the BLAS on one thread, and for
# each thread more.
LIBRARIES = {"ulimit -v": 420_000_000, "ulimit -d": 220_000_000}
LIBRARIES_PER_BLAS_THREAD = 90_000_000


def shown(size, beside=None):
    """`size` bytes in GB (TB, PB beyond), to three figures, or to as many
    more (up to 15) as it takes to tell it from `beside` bytes shown alike
    (the same for both: a need and the room it is held against)."""
    figures = 3
    while beside is not None and figures < 15 and _shown(size, figures) == _shown(beside, figures):
        figures += 1
    return _shown(size, figures)


def _shown(size, figures):
    for unit, scale in (("GB", 10**9), ("TB", 10**12), ("PB", 10**15)):
        value = decimal.Decimal(size) / scale          # exact for any int; a float only where one holds it
        if value < 1000 - decimal.Decimal(5).scaleb(2 - figures) or unit == "PB":   # not "1e+03 GB"
            return f"{float(value) if value < 10**300 else value:.{figures}g} {unit}"


def text_of(path):
    try:
        with open(path) as f:
            return f.read()
    except (OSError, UnicodeDecodeError):
        return ""


def mapped(field, status=None):
    """The bytes field `field` (VmSize, VmData) of /proc/self/status counts
    (`status`: that file's text), or None where it is not there."""
    status = text_of("/proc/self/status") if status is None else status
    used = re.search(rf"^{field}:\s+(\d+) kB$", status, re.M)
    return int(used[1]) * 1024 if used else None


def rlimit_rooms(root="/", getrlimit=resource.getrlimit):
    """[(bytes left, "ulimit -v" or "-d")] under this process's limits of
    mappings: the soft limit less what is mapped already."""
    status, rooms = text_of(os.path.join(root, "proc/self/status")), []
    for where, (name, field, _) in RLIMITS.items():
        limit = getrlimit(getattr(resource, name))[0]
        used = mapped(field, status)
        if limit != resource.RLIM_INFINITY and used is not None:
            rooms.append((max(0, limit - used), where))
    return rooms


def lower_address_space(more):
    """Lowers this process's soft address-space limit to what it maps now
    and `more` bytes, never raising it: the (soft, hard) limits before, to
    put back, or None where the limit in force is already that low (or what
    is mapped is not known)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    used = mapped("VmSize")
    set_already = [b for b in (soft, hard) if b != resource.RLIM_INFINITY]
    if used is None or (set_already and used + more >= min(set_already)):
        return None
    resource.setrlimit(resource.RLIMIT_AS, (used + more, hard))
    return soft, hard


def blas_threads(environ=os.environ):
    """The threads the BLAS starts as it loads: OPENBLAS_NUM_THREADS where
    it is a positive number, else (it then reads other variables) as many
    as may run here, as it never starts more."""
    cpus = len(os.sched_getaffinity(0))
    text = environ.get("OPENBLAS_NUM_THREADS", "").strip()
    return min(int(text), cpus) if text.isdigit() and int(text) > 0 else cpus


def libraries_need(where, threads):
    """The bytes the libraries map as they load under limit `where`, the
    BLAS on `threads` threads."""
    return LIBRARIES[where] + LIBRARIES_PER_BLAS_THREAD * (threads - 1)


def too_low_for_libraries(root="/", getrlimit=resource.getrlimit, environ=os.environ):
    """The line refusing a limit of this process's mappings under which the
    libraries cannot load, or None."""
    threads = blas_threads(environ)
    for left, where in rlimit_rooms(root, getrlimit):
        need = libraries_need(where, threads)
        if left < need:
            blas = f"the BLAS on {threads} thread{'' if threads == 1 else 's'}"
            return (f"{shown(left, need)} is available (within {RLIMITS[where][2]}), less than the about "
                    f"{shown(need, left)} the libraries map as they load ({blas}): no run fits")
    return None
