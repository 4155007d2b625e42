"""The memory a run takes (of generated data, or of a file's cells), and
what this process may take.

`peak` estimates a run's peak resident memory, as /usr/bin/time measures it
(the largest resident set of the example's process), from its cells, genes
and stored entries (a gene's count in a cell; for generated data, those its
generator makes a cell at that many genes). Once: the interpreter and
libraries, 248 MB (up to 65 MB more for generated data, reached at 5,000
cells: the generator's and the writer's buffers, which the heap keeps), and
750 bytes a gene (the tables of every cluster and pseudobulk sample; the
grid's genes leave them too small to measure). Beyond that, the larger of
two parts of the run:
- while the cells are filtered and the doublets dropped, the counts are
  held about twice over: 15 bytes a stored entry;
- after them, 7.3 KB a cell (the dense highly variable genes of the
  components, 2,000 float32 values, gathered a band at a time and centred in
  place; neighbours, the graph, layouts), 14 bytes a stored entry (the kept
  counts, the graph's share of them) and 5 bytes more a stored entry of the
  first 4,096 cells, which the batch correction hashes at once to count the
  distinct cells.
At 20,000 genes (2,650 entries a generated cell) that is 46 to 52 KB a
cell: 2.61 GB at 50,000 cells, 9.27 GB at 200,000 (there the gathers;
measured 2.46 and 8.55 GB on 4 threads). The shared-neighbour graph in it
is of the size the grid's data make, a few hundred entries a cell; its size
depends on the neighbours found, and files of few entries a cell can make
one many times that (3,855 entries a cell at 150,000 cells of 20 entries),
which the run holds by its real size as it is made (`held_to`), not by
this estimate.
Measured by bench/bench_estimate.py (bench/RESULTS.md) in 36 runs of
generated data, 300 to 200,000 cells x 3,000 to 100,000 genes, and of files
anndata wrote, 300 to 200,000 cells x 10 to 2,000 stored entries a cell (at
most 800 at 200,000 cells) x 2,000 to 25,000 genes, on 1 and 4 threads up to
40,000 cells and on 4 past them: from 13.5% under to 14.2% over. The threads
move the peak through the allocator's arenas and the reuse of its heap, up
or down with no rule the sizes give (5,000 generated cells x 3,000 genes
0.50 GB on one thread, 0.41 on four; 20,000 x 100,000 genes 1.41 and 1.65;
files of 40,000 cells x 1,250 entries 0.98 and 1.08): no term follows them.

`available` is what the system has for a new allocation (MemAvailable),
less where a cgroup's memory limit leaves less, or this process's limit of
address space (ulimit -v) or of data (ulimit -d); without MemAvailable, the
least of those limits there are. Those two count what is
mapped, not what is used: the libraries and each thread map far more than
they touch (malloc's arenas, thread stacks, BLAS buffers). A run on 1 to 8
threads, 2,000 and 20,000 cells x 3,000 genes, mapped at its most 290 MB
more than its largest resident set on one thread, 520 MB on two, 820 MB on
four and 1.43 GB on eight (the BLAS on one thread, as the driver sets it);
`RESERVED` and `RESERVED_PER_THREAD` hold a little over that. Past the
exact search's cells, faiss's import maps 1.1 GB more, and its index 70 MB
a thread.
"""
import contextlib
import importlib.util
import os
import re
import resource

from neighbours import EXACT_NEIGHBOURS_UP_TO
from process_limits import RLIMITS, lower_address_space, rlimit_rooms, shown, text_of as _read

# Bytes of the peak (see the docstring): once, once more for generated
# data (growing with its cells up to GENERATED_CELLS), per gene; while the
# filters gather the cells, per stored entry;
# after them, per cell, per stored entry, and per stored entry of the first
# FIRST_CELLS cells (the batch correction hashes them at once to count
# distinct cells). bench/bench_estimate.py --fit gives them.
BASE = 248_000_000
GENERATED = 65_000_000
GENERATED_CELLS = 5_000
PER_GENE = 750
PER_GATHERED_ENTRY = 15
PER_CELL = 7_340
PER_ENTRY = 14
PER_FIRST_ENTRY = 5
FIRST_CELLS = 4096

# A generated cell's stored entries: its 3,900 or so counts fall on fewer
# distinct genes the fewer there are. A fit to simulated.generate's, within
# 3% from 3,000 genes on (within 20% from 500; below, the cells' fixed part
# dwarfs it).
COUNTS_PER_CELL = 3925
HALF_SPREAD = 9610


# Bytes of address space a run maps beyond its resident peak: once, per thread.
RESERVED = 250_000_000
RESERVED_PER_THREAD = 150_000_000
FAISS_RESERVED = 1_200_000_000
FAISS_RESERVED_PER_THREAD = 80_000_000

def entries_per_cell(genes):
    return min(genes, COUNTS_PER_CELL * genes / (genes + HALF_SPREAD))


def peak(cells, genes, entries=None):
    """The estimated peak resident bytes of a run on `cells` cells x `genes`
    genes (an int however large the sizes): of generated ones, or, given
    `entries`, of a file's cells storing that many entries. The larger of
    the filters' gathers and the analysis after them."""
    if entries is None:
        per_cell = entries_per_cell(genes)
        gathers = cells * round(PER_GATHERED_ENTRY * per_cell)
        analysis = cells * round(PER_CELL + PER_ENTRY * per_cell) + round(min(cells, FIRST_CELLS) * per_cell
                                                                            * PER_FIRST_ENTRY)
        return BASE + GENERATED * min(cells, GENERATED_CELLS) // GENERATED_CELLS + genes * PER_GENE + max(
            gathers, analysis)
    first = entries * min(cells, FIRST_CELLS) // max(1, cells)
    return BASE + genes * PER_GENE + max(entries * PER_GATHERED_ENTRY,
                                         cells * PER_CELL + entries * PER_ENTRY + first * PER_FIRST_ENTRY)


def _number(text):
    """The bytes a cgroup file gives; None for none, or for no limit ("max",
    or v1's 2^63 rounded to a page)."""
    text = text.strip()
    return int(text) if text.isdigit() and int(text) < 2**62 else None


def _stat(folder, key):
    found = re.search(rf"^{key} (\d+)$", _read(os.path.join(folder, "memory.stat")), re.M)
    return found[1] if found else ""


def _usage(folder, version):
    """(limit, used, page cache it can drop) of a cgroup's folder; under v1
    the limit is the least of its own and its parents'."""
    if version == "2":
        return (_number(_read(os.path.join(folder, "memory.max"))),
                _number(_read(os.path.join(folder, "memory.current"))), _number(_stat(folder, "inactive_file")))
    limit = _stat(folder, "hierarchical_memory_limit") or _read(os.path.join(folder, "memory.limit_in_bytes"))
    return (_number(limit), _number(_read(os.path.join(folder, "memory.usage_in_bytes"))),
            _number(_stat(folder, "total_inactive_file")))


def _mounts(root):
    """{"2": (mount point, its root in the hierarchy)} of the cgroup v2
    mount, {"1": ...} of the v1 mount of the memory controller."""
    mounts = {}
    for line in _read(os.path.join(root, "proc/self/mountinfo")).splitlines():
        fields = [re.sub(r"\\(\d{3})", lambda m: chr(int(m[1], 8)), f) for f in line.split()]
        if "-" not in fields[6:]:
            continue
        kind, options = fields[fields.index("-", 6) + 1], fields[-1].split(",")
        if kind == "cgroup2" or (kind == "cgroup" and "memory" in options):
            mounts.setdefault("2" if kind == "cgroup2" else "1", (fields[4], fields[3]))
    return mounts


def _cgroup_rooms(root):
    """[(bytes left, cgroup)] under each memory limit on this process: its
    limit less what its cgroup uses, the page cache it can drop not counted.
    Under v2, each cgroup from this process's to the root has a limit of its
    own."""
    mounts, rooms = _mounts(root), []
    for line in _read(os.path.join(root, "proc/self/cgroup")).splitlines():
        number, controllers, path = (line.split(":", 2) + ["", ""])[:3]
        version = "2" if number == "0" and not controllers else "1" if "memory" in controllers.split(",") else None
        if version not in mounts:
            continue
        point, within = mounts[version]
        top = os.path.join(root, point.lstrip("/"))
        inner = os.path.relpath(path, within)
        folder = os.path.normpath(os.path.join(top, inner if not inner.startswith("..") else "."))
        while True:
            limit, used, cache = _usage(folder, version)
            if limit is not None and used is not None:
                cgroup = os.path.relpath(folder, top)
                rooms.append((max(0, limit - used + (cache or 0)), "/" + ("" if cgroup == "." else cgroup)))
            if version == "1" or folder == os.path.normpath(top):
                break
            folder = os.path.dirname(folder)
    return rooms


def _faiss_installed():
    try:
        return importlib.util.find_spec("faiss") is not None
    except (ImportError, ValueError):              # ValueError: a module set to None, as the tests do
        return False


def faiss_searches(cells):
    """Whether a run on `cells` cells searches its neighbours with faiss."""
    return cells > EXACT_NEIGHBOURS_UP_TO and _faiss_installed()


def reserved(threads, cells=0):
    """The address space a run on `threads` threads and `cells` cells maps
    beyond its resident peak: faiss's too where its index will search."""
    return (RESERVED + RESERVED_PER_THREAD * threads
            + (FAISS_RESERVED + FAISS_RESERVED_PER_THREAD * threads if faiss_searches(cells) else 0))


def rooms(root="/", getrlimit=resource.getrlimit):
    """[(bytes left, where)] under every limit on this process as it stands
    (as `available` names them), the rlimits' before any run's reserve."""
    found = re.search(r"^MemAvailable:\s+(\d+) kB$", _read(os.path.join(root, "proc/meminfo")), re.M)
    return (([(int(found[1]) * 1024, "")] if found else []) + _cgroup_rooms(root)
            + rlimit_rooms(root, getrlimit))


def available(root="/", threads=None, cells=0, getrlimit=resource.getrlimit, measured=None):
    """(bytes, where) this process may still take: `where` is "" for the
    system's MemAvailable, else the cgroup whose limit leaves less, or
    "ulimit -v" or "ulimit -d". Without MemAvailable (kernels before 3.14,
    some containers) the least of the limits there are; None when there is
    none. With `threads`, what a run on that many threads (and `cells`
    cells) may take at its resident peak: under an rlimit, less what it
    maps beyond that (below 0 where that is more). `measured`: `rooms` as
    taken earlier, in place of measuring now. `root`: where /proc and /sys
    are found, and `getrlimit`: resource's (the tests' stand-ins)."""
    more = reserved(threads, cells) if threads else 0
    held = [(left - more if where in RLIMITS else left, where)
            for left, where in (rooms(root, getrlimit) if measured is None else measured)]
    return min(held, key=lambda room: room[0]) if held else None


def said(room, threads=None, cells=0, need=None):
    """An `available` result as a line says it (`threads`, `cells`: as it was
    asked), to as many figures as tell it from `need` bytes where given."""
    size, where = room
    if where not in RLIMITS:
        return (f"{shown(size, need)} is available"
                + (f" (within the memory limit of cgroup {where})" if where else ""))
    if not threads:
        return f"{shown(size, need)} is available (within {RLIMITS[where][2]})"
    more, faiss = reserved(threads, cells), faiss_searches(cells)
    mapping = f"{threads} thread{'' if threads == 1 else 's'}"
    mapping = f"the libraries, {mapping} and faiss's index" if faiss else f"the libraries and {mapping}"
    whole = f"{shown(size + more, need)} is available (within {RLIMITS[where][2]})"
    if size < 0:                                   # a part no larger than its whole
        return f"{whole}, less than the about {shown(more)} {mapping} map beyond what they use"
    return f"{whole}, of which {mapping} map about {shown(more)} beyond what they use"


def need_and_room(need, room, threads=None, cells=0):
    """(`need` bytes shown, `room` said) as a refusal holds them side by
    side: each to as many figures as tell it from the other."""
    whole = room[0] + (reserved(threads, cells) if threads and room[1] in RLIMITS else 0)
    return shown(need, whole), said(room, threads, cells, need)


@contextlib.contextmanager
def held_to(room):
    """While in the block, this process maps at most `room` (an `available`
    result; None: no limit) beyond what it maps now: its soft address-space
    limit is lowered to that, never raised, and put back after. An
    allocation past it fails as a MemoryError, where under MemAvailable or a
    cgroup's limit it would be mapped and the process killed as its pages
    are touched."""
    before = lower_address_space(max(0, room[0])) if room is not None else None
    try:
        yield
    finally:
        if before is not None:
            resource.setrlimit(resource.RLIMIT_AS, before)


# How memory that ran out shows beside a MemoryError: a thread whose stack
# cannot be mapped, a library (a step's first import) that cannot be.
EXHAUSTED = ((RuntimeError, "can't start new thread"), (ImportError, "failed to map segment from shared object"),
             (ImportError, "Cannot allocate memory"))


def exhausted(error):
    """Whether `error` is memory that ran out."""
    return isinstance(error, MemoryError) or any(isinstance(error, kind) and text in str(error)
                                                 for kind, text in EXHAUSTED)


def ran_out(error):
    """The line an `exhausted` error ends the run with, naming the step it
    came in (its `step`, which the step gives it) and what it could not
    allocate."""
    step, text = getattr(error, "step", None), " ".join(str(error).split())[:200]
    room = available()
    return ("out of memory" + (f" in the step {step}" if step else "") + (f" ({text})" if text else "")
            + (f"; {said(room)}" if room else ""))
