"""Checks of an annotated-matrix HDF5 file, made by annotated.py's reader
before it reads a dataset and on what it has read: the file is untrusted, and
HDF5 and read_all_datasets trust what it declares. Each refuses the file in one
LayoutError line saying what is wrong and, where it knows, what anndata does
with such a file. Refused: values kept outside the file (external storage, a
virtual dataset, an external link to what is not a regular file), types numpy
has none for, string attributes and records declaring more than the file
holds, filter parameters a decoder trusts, chunk indexes placing a chunk
where none belongs, chunks never written where HDF5 leaves them undefined,
damaged heap collections, elements of an encoding type anndata does not
read in their place, vectors of another shape or kind than their role takes,
chunks reaching far past their dataset's values, and a matrix's lengths,
offsets and indices or a column's codes that contradict its shape. Also how
a refusal quotes what it found: on one line, escaped, cut.
"""
import math
import os
import re
import stat

import h5py
import numpy as np

import signals


# ---------------------------------------------------------------------------
# Refusals: the error, the ends of its message (what anndata does with such
# a file), and how a message quotes what the file holds.

class LayoutError(ValueError):
    """A file whose layout this reader does not read."""


# For a file anndata reads and writes back in a layout this reader reads.
RESAVE = "re-saving it with a current anndata (anndata.read_h5ad(path).write_h5ad(new_path)) writes one it reads"
DAMAGED = "the file is damaged"
# For a file anndata refuses too (a matrix's shape against the frames', a
# shape attribute it cannot take), where re-saving it cannot work. A refusal
# of a file anndata reads but writes back as it was (or cannot write) says
# neither.
UNREAD = "anndata does not read it either"
INCONSISTENT = f"the file is inconsistent ({UNREAD})"
# For a dataset whose values lie outside it.
IN_FILE = "write its values into the file itself, as anndata writes a dataset"


def as_text(value):
    """An attribute's value (bytes or str) as str."""
    return value.decode() if isinstance(value, bytes) else str(value)


# How much of a value from the file a message quotes: a file may hold a
# megabyte attribute or name, and a refusal is one line a user reads.
QUOTED = 40


def escaped(text):
    """`text` with every character a terminal would act on or show as other
    than itself (C0 and C1 controls, DEL, the bidirectional controls, any
    other that is not printable) as its backslash escape: a name from the
    file cannot set a window's title, clear the screen or reorder a line."""
    return "".join(c if c.isprintable() else c.encode("unicode_escape").decode() for c in text)


def quoted(value, limit=QUOTED, marks="'"):
    """`value` (text, bytes or anything str() takes) as a message quotes it:
    on one line, control characters and bytes that are not UTF-8 escaped,
    within `marks`, its first `limit` characters and its length when longer."""
    text = value.decode("utf-8", "backslashreplace") if isinstance(value, bytes) else str(value)
    head = escaped(text[:limit])
    if len(text) <= limit:
        return f"{marks}{head}{marks}"
    return f"{marks}{head}…{marks} ({len(text):,} characters)"


def as_written(values):
    """Numbers, booleans or bytes from the file (a numpy array) as a list of
    str, each in its own type's digits: a float32 2.177 as '2.177', not
    widened to Python's float first."""
    kind, size = values.dtype.kind, values.dtype.itemsize
    narrow = (kind == "f" and size < 8) or (kind == "c" and size < 16)
    return [str(v) for v in (values if narrow else values.tolist())]      # Python's numbers print faster


def what_failed(error):
    """An exception as one line: its kind and its message, any value it
    quotes (between quotes) cut as `quoted` cuts one, the whole at a few
    lines' length."""
    text = error.args[0] if isinstance(error, KeyError) and len(error.args) == 1 else error
    text = " ".join(str(text).split())
    text = re.sub(r"'([^']{%d,})'|\"([^\"]{%d,})\"" % (QUOTED + 1, QUOTED + 1),
                  lambda m: quoted(m.group(1) if m.group(1) is not None else m.group(2)), text)
    text = quoted(text, 8 * QUOTED, marks="")
    return f"{type(error).__name__}: {text}" if text else type(error).__name__


# ---------------------------------------------------------------------------
# Datasets: where their values lie, their types, their filters' parameters.

def checked_dataset(node, name):
    """`node` if it is a dataset that keeps its values in the file; a
    LayoutError naming `name` otherwise. Every dataset the reader opens comes
    through here before anything reads it."""
    if not isinstance(node, h5py.Dataset):
        raise LayoutError(f"{name} is a group where a dataset belongs; {UNREAD}")
    check_stored_in_file(node, name)
    return node


def numpy_dtype(node, name):
    """The numpy type h5py reads `node` as; a LayoutError for an HDF5 type
    numpy has none for (a time, a 128-bit integer)."""
    try:
        return node.dtype
    except TypeError:
        raise LayoutError(f"{name} is stored as an HDF5 type numpy has no equivalent for "
                          f"({type(node.id.get_type()).__name__}); {UNREAD}") from None


# How many outside files or source datasets a refusal names.
NAMED_SOURCES = 3


def check_stored_in_file(dset, name):
    """A LayoutError for a dataset whose values lie outside its own storage
    in the file: HDF5 external storage (raw bytes in other files) or a
    virtual dataset (mapped onto datasets of other files, or of this one).
    Reading either can wait for ever (a FIFO), crash HDF5 (a dataset mapped
    onto itself), take a device's bytes for counts, or fill in what is not
    mapped. Decided from the dataset's creation properties alone, which
    HDF5 gives without opening any of those files."""
    dcpl = dset.id.get_create_plist()
    if dcpl.get_layout() == h5py.h5d.VIRTUAL:
        count = dcpl.get_virtual_count()
        try:
            sources = [(dcpl.get_virtual_filename(i), dcpl.get_virtual_dsetname(i))
                       for i in range(min(count, NAMED_SOURCES))]
        except UnicodeDecodeError:              # a name HDF5 holds as bytes that are not UTF-8
            sources = []
        if not count:
            raise LayoutError(f"{name} is a virtual dataset mapped onto no dataset, all of it its fill value; "
                              f"{IN_FILE}")
        where = [f"dataset {quoted(source)} of " + ("this file" if file == "." else quoted(file, 4 * QUOTED))
                 for file, source in sources]
        raise LayoutError(f"{name} keeps its values in {_joined(where, count, 'datasets')}, not in its own "
                          f"storage (it is a virtual dataset); {IN_FILE}")
    count = dcpl.get_external_count()
    if count:
        paths = list(dict.fromkeys(external_path(dset, os.fsdecode(dcpl.get_external(i)[0]))
                                   for i in range(count)))
        shown = [quoted(p, 4 * QUOTED, marks="") for p in paths[:NAMED_SOURCES]]
        raise LayoutError(f"{name} keeps its values in {_joined(shown, len(paths), 'files')}, outside the file "
                          f"(HDF5 external storage); {IN_FILE}")


def _joined(shown, count, kind):
    """The names `shown` of `count` things (`kind`, a plural), as a sentence
    lists them; only their number when none is shown."""
    if not shown:
        return f"{count:,} {kind}"
    more = count - len(shown)
    rest = [f"{more:,} more {kind if more > 1 else kind[:-1]}"] if more > 0 else []
    items = shown + rest
    return items[0] if len(items) == 1 else f"{', '.join(items[:-1])} and {items[-1]}"


# HDF5 reads HDF5_EXTFILE_PREFIX once, as the library starts (at h5py's
# import): a later change to this process's environment is not seen.
EXTFILE_PREFIX = os.environ.get("HDF5_EXTFILE_PREFIX", "")


def external_path(dset, name):
    """The path HDF5 opens for a segment of `dset`'s external storage named
    `name`: the name itself when absolute; else under HDF5_EXTFILE_PREFIX
    when set, taken whole (not split at colons), a leading ${ORIGIN}
    standing for the folder of the file holding `dset`; else in the working
    folder. Nothing there is opened."""
    if os.path.isabs(name):
        return name
    prefix, origin = EXTFILE_PREFIX, "${ORIGIN}"
    if prefix.startswith(origin):
        prefix = os.path.dirname(os.path.abspath(dset.file.filename)) + prefix[len(origin):]
    return os.path.abspath(os.path.join(prefix, name))


def check_scale_offset(name, dset, dcpl):
    """A LayoutError unless a scale-offset filter's parameters are those HDF5
    writes for the dataset: the elements of a chunk and their size, which its
    decoder trusts (a count past the chunk's writes past its buffer)."""
    for i in range(dcpl.get_nfilters()):
        code, _, values, _ = dcpl.get_filter(i)
        if code != h5py.h5z.FILTER_SCALEOFFSET:
            continue
        elements = int(np.prod(dset.chunks, dtype=np.int64)) if dset.chunks else dset.size
        size = dset.id.get_type().get_size()
        if len(values) < 5 or values[2] != elements or values[4] != size:
            got = f"{values[2]:,} elements of {values[4]} bytes" if len(values) >= 5 else f"{len(values)} values"
            raise LayoutError(f"{name}'s scale-offset filter declares {got} a chunk, not its {elements:,} of "
                              f"{size}; {DAMAGED}")


def check_filters_available(name, dcpl):
    """A LayoutError naming the first filter of `dcpl` this HDF5 cannot
    apply (not built in, no plugin found where HDF5_PLUGIN_PATH points):
    its id and the name the file gives it. The file may well be sound; the
    reader here lacks the filter."""
    for i in range(dcpl.get_nfilters()):
        code, _, _, given = dcpl.get_filter(i)
        if not h5py.h5z.filter_avail(code):
            called = f" ({quoted(given)})" if given else ""
            raise LayoutError(f"{name} is stored through HDF5 filter {code}{called}, which is not available here: "
                              f"the file is not damaged for that; install the filter's plugin (hdf5plugin holds "
                              f"the common ones: pip install hdf5plugin) and set HDF5_PLUGIN_PATH to its folder "
                              f"(hdf5plugin.PLUGIN_PATH), then read it again")


# ---------------------------------------------------------------------------
# Attributes: a variable-length string's declared length is read from the
# object header, before HDF5 allocates it.

def encoding_of(node):
    return as_text(attribute(node, "encoding-type", ""))


# The encoding versions the reader reads, by encoding type: those a current
# anndata writes (and, for a data frame, the older one it reads too). anndata
# refuses any other, and a later version may lay out other bytes.
ENCODING_VERSIONS = {
    "anndata": ("0.1.0",), "raw": ("0.1.0",), "dict": ("0.1.0",), "dataframe": ("0.1.0", "0.2.0"),
    "csr_matrix": ("0.1.0",), "csc_matrix": ("0.1.0",), "array": ("0.2.0",), "string-array": ("0.2.0",),
    "categorical": ("0.2.0",), "nullable-integer": ("0.1.0",), "nullable-boolean": ("0.1.0",),
    "nullable-string-array": ("0.1.0",),
}


def check_encoding(node, name):
    """`node`'s encoding type; a LayoutError naming `name` for a type of
    ENCODING_VERSIONS at another version, or at none (as anndata refuses
    both). A node of no encoding type (an older writer's) or one the reader
    does not know is left to the checks of its layout."""
    encoding = encoding_of(node)
    known = ENCODING_VERSIONS.get(encoding)
    if known is None:
        return encoding
    version = attribute(node, "encoding-version")
    if version is not None and as_text(version) in known:
        return encoding
    reads = f"version{'s' if len(known) > 1 else ''} {_joined(list(known), len(known), 'versions')}"
    which = ("without an encoding-version" if version is None
             else f"at version {quoted(as_text(version))}, which this example does not read")
    raise LayoutError(f"{name} is encoded as {quoted(encoding)} {which} (it reads {reads} of it); {UNREAD}")


# The encoding types anndata reads an element by in each place: those it
# writes there (a refusal names them), then others it reads there too (a
# "null" one as nothing, a "dict" group as a mapping of its members), and,
# where it takes strings, "string-array" and "string" for a vector of them.
# Any other type it refuses there, as it refuses a version it does not know;
# an element of no type (an older writer's) it reads by its layout, and a
# sparse matrix's parts whatever their type. Found by writing each type into
# each place of anndata 0.12's files: (what the place is, written, read too,
# strings).
GROUP_ENCODINGS = ("anndata", "raw", "dict", "dataframe", "csr_matrix", "csc_matrix", "categorical",
                   "nullable-integer", "nullable-boolean", "nullable-string-array", "awkward-array")
PLACES = {
    "codes": ("the codes of a categorical", ("array",), (), False),
    "categories": ("the categories of a categorical", ("array",), (), True),
    "values": ("the values of a nullable column", ("array",), (), False),
    "string values": ("the values of a nullable column", ("array",), (), True),
    "mask": ("the mask of a nullable column", ("array",), (), False),
    "string mask": ("the mask of a nullable column", ("array",), ("null",), False),
    "index": ("a data frame's index", ("array",), ("null",), True),
    "column": ("a data frame column", ("array",), ("null",), True),
    "dense matrix": ("a dense matrix", ("array",), ("null",), False),
    "dense layer": ("a dense matrix", ("array",), (), False),
    "categorical": ("a column of codes and categories", ("categorical",), ("anndata", "raw", "dict"), False),
    "nullable": ("a column of values and a mask", ("nullable-integer", "nullable-boolean", "nullable-string-array"),
                 ("anndata", "raw", "dict"), False),
    "data frame": ("a data frame", ("dataframe",), ("dict",), False),
    "layers": ("the group of layers", ("dict",), ("raw",), False),
    "raw": ("the group of the raw matrix", ("raw",), GROUP_ENCODINGS, False),
}


def check_place(node, name, place, strings=False):
    """A LayoutError naming `name` when `node` is encoded as a type anndata
    does not read in `place` (of PLACES); `strings`: it holds strings."""
    encoding = encoding_of(node)
    what, written, also, takes_strings = PLACES[place]
    if takes_strings and strings:
        written, also = ("string-array",), also + ("array", "string")
    if encoding and encoding not in written + also:
        named = [quoted(e) for e in written]
        named = named[0] if len(named) == 1 else f"{', '.join(named[:-1])} or {named[-1]}"
        raise LayoutError(f"{name} is encoded as {quoted(encoding)}, not as {named} ({what}); {UNREAD}")


def attribute(node, key, default=None):
    """Attribute `key` of `node` (`default` when absent); a LayoutError for
    one whose type numpy has no equivalent for, one HDF5 cannot open (a
    damaged dataspace) and a variable-length string longer than its file,
    which HDF5 would allocate before it finds the heap object shorter."""
    where = node.name.lstrip("/")
    try:
        present = key in node.attrs            # HDF5 decodes every attribute of the object to say
    except (KeyError, OSError, RuntimeError, ValueError) as e:
        raise LayoutError(f"{where}'s attributes cannot be read ({what_failed(e)}); {DAMAGED}") from None
    if not present:
        return default
    try:
        stored = h5py.h5a.open(node.id, key.encode())
    except (KeyError, OSError, RuntimeError, ValueError) as e:
        raise LayoutError(f"{where} attribute '{key}' cannot be opened ({what_failed(e)}); {DAMAGED}") from None
    kind = stored.get_type()
    strings = isinstance(kind, h5py.h5t.TypeStringID) and kind.is_variable_str()
    if strings:
        _check_string_attribute(node, key, stored)
    try:
        return node.attrs[key]
    except TypeError:
        raise LayoutError(f"{where} attribute '{key}' is stored as an HDF5 type numpy has no "
                          f"equivalent for; {UNREAD}") from None
    except OSError:
        if strings:                            # HDF5 fails on any object of a collection it cannot decode
            _check_string_attribute(node, key, stored, heap=True)
        raise


def _object_address(node):
    """The file address of `node`'s object header, from its hard link in its
    parent group (h5o.get_info sums the object's storage, walking a group's
    links or a dataset's chunk index, which may be damaged where nothing
    else reads), or None where it has none (behind a soft link)."""
    try:
        if node.name == "/":
            return h5py.h5o.get_info(node.id).addr
        parent, name = node.name.rsplit("/", 1)
        group = node.file[parent or "/"]          # held: the link proxy does not keep it open
        link = group.id.links.get_info(name.encode())
    except (KeyError, OSError, RuntimeError, ValueError):
        return None
    return link.u if link.type == h5py.h5l.TYPE_HARD else None


def _header_messages(fd, address, sizes, base, file_size):
    """(type, body) of each message of the object header at `address` (version 1
    or 2), its continuation blocks followed; a LayoutError for a header or
    block that leaves the file."""
    offset_size, length_size = sizes

    def block(at, size):
        if at < 0 or size < 0 or base + at + size > file_size:
            raise LayoutError(f"an object header at file offset {address:,} reaches past the end of the file; "
                              f"{DAMAGED}")
        return os.pread(fd, size, base + at)

    head = block(address, 16)
    if head[:4] == b"OHDR":
        flags = head[5]
        at = address + 6 + (16 if flags & 0x20 else 0) + (4 if flags & 0x10 else 0)
        width = 1 << (flags & 3)
        pending, prefix = [(at + width, int.from_bytes(block(at, width), "little"))], 4 + (2 if flags & 4 else 0)
    elif head[0] == 1:
        pending, prefix = [(address + 16, int.from_bytes(head[8:12], "little"))], 8
    else:
        raise LayoutError(f"the object header at file offset {address:,} is of no known version; {DAMAGED}")
    messages, first = [], True
    while pending and len(messages) < 1 << 16:
        body = block(*pending.pop(0))
        if prefix != 8 and not first:            # a version-2 continuation block: signature, checksum
            body = body[4:-4]
        first, position = False, 0
        while position + prefix <= len(body):
            kind = body[position] if prefix != 8 else int.from_bytes(body[position:position + 2], "little")
            size = int.from_bytes(body[position + (1 if prefix != 8 else 2):][:2], "little")
            message = body[position + prefix:position + prefix + size]
            messages.append((kind, message))
            if kind == 0x10 and len(message) >= offset_size + length_size:
                pending.append((int.from_bytes(message[:offset_size], "little"),
                                int.from_bytes(message[offset_size:offset_size + length_size], "little")))
            position += prefix + size
    return messages


def _attribute_data(message):
    """(name, stored value bytes) of an attribute message."""
    version = message[0]
    name_size, type_size, space_size = (int.from_bytes(message[k:k + 2], "little") for k in (2, 4, 6))
    pad = (lambda n: -(-n // 8) * 8) if version == 1 else (lambda n: n)
    start = 8 + (1 if version >= 3 else 0)
    name = message[start:start + name_size].split(b"\0", 1)[0]
    return name, message[start + pad(name_size) + pad(type_size) + pad(space_size):]


def _check_string_attribute(node, key, stored, heap=False):
    """A LayoutError when a variable-length string of attribute `key` declares
    more bytes than its file holds, or, with `heap`, lies in a global heap
    collection that is not whole (check_heap_collections), read from the
    attribute's records (length, heap collection, object) in the object
    header. Attributes kept elsewhere (densely, or shared) are left to
    HDF5."""
    f = node.file
    address = _object_address(node)
    if address is None:
        return
    fcpl = f.id.get_create_plist()
    sizes, base = fcpl.get_sizes(), fcpl.get_userblock()
    file_size = os.path.getsize(f.filename)
    where = f"{node.name.lstrip('/')} attribute '{key}'"
    fd = os.open(f.filename, os.O_RDONLY)
    try:
        messages = _header_messages(fd, address, sizes, base, file_size)
        record = 8 + sizes[0]
        count = int(np.prod(stored.shape, dtype=np.int64)) if stored.shape else 1
        for kind, message in messages:
            if kind != 0x0C or len(message) < 9:
                continue
            name, data = _attribute_data(message)
            if name != key.encode() or len(data) < count * record:
                continue
            records = np.frombuffer(data[:count * record], np.uint8).reshape(count, record)
            longest = int(record_lengths(records).max()) if count else 0
            if longest > file_size:
                raise LayoutError(f"{where} declares a string of {longest:,} bytes in a file of {file_size:,}; "
                                  f"{DAMAGED}")
            if heap:
                check_heap_collections(fd, where, records, sizes, base)
    finally:
        os.close(fd)


# ---------------------------------------------------------------------------
# Vectors by their role (their dimensions and elements), and a sparse
# matrix's shape.

# Element kinds by role: strings, numbers or booleans for names and values
# (anndata reads a bool or complex index or categories and names them by
# their text), integers for codes, offsets and indices (a float one would be
# truncated), numbers for stored values.
NAMES, INTEGERS, NUMBERS, MASKS = "biufcT", "iu", "iuf", "b"


def element_kind(dset, name):
    """The kind of `dset`'s elements: numpy's (b, i, u, f, c), or T for
    strings, R for references, O for other objects (variable-length
    sequences), C for compound records, A for arrays, V for opaque bytes."""
    dtype = numpy_dtype(dset, name)
    if h5py.check_string_dtype(dtype) is not None:
        return "T"
    if dtype.kind == "O":
        return "R" if h5py.check_ref_dtype(dtype) is not None else "O"
    if dtype.kind == "V":
        return "C" if dtype.names is not None else "A" if dtype.subdtype is not None else "V"
    return dtype.kind


# What anndata does with a vector of a kind this reader refuses, by the
# vector's role: (the kinds it refuses too, the kinds it reads and writes
# back as ones read here, so that re-saving mends the file); of any other
# kind it reads the file but writes it back as it was, or cannot write it. A
# sparse matrix's arrays it hands to scipy.sparse as stored, in any shape; of
# a data frame's it refuses one of neither one nor two dimensions (pandas
# takes some of two), and one encoded as strings that holds none. Roles of a
# column hold for the encoding anndata reads it by; of another, or one not in
# column-order (which anndata passes over), nothing is said.
ANNDATA_READS = {
    "matrix values": ("TROCAV", ""),
    "matrix indices": ("", ""),
    "index": ("", "ROCV"),                     # names taken as their text
    "codes": ("bfcTROCV", ""),
    "categories": ("O", "V"),                  # references and records it reads but cannot write
    "values": ("ROCV", ""),                    # a nullable integer's or boolean's
    "string values": ("C", "ROV"),             # a nullable string's, taken as text
    "mask": ("iufcTROCV", ""),                 # a nullable integer's or boolean's
    "string mask": ("fcTROCV", ""),            # a nullable string's: integers it takes for row numbers
}


def _what_anndata_does(node, role, kind):
    """The end of a refusal of `node`, a vector of `kind` in `role` (of
    ANNDATA_READS; None: nothing said): that anndata refuses it too, that
    re-saving with anndata mends it, or nothing."""
    refused, mended = ANNDATA_READS.get(role, ("", ""))
    if role is not None and not role.startswith("matrix"):
        own = encoding_of(node)
        if own == "string-array":                  # read as strings: anything else refused
            refused, mended = refused + "biufcROCAV", ""
        elif own not in ("", "array"):
            refused = mended = ""
    return f"; {UNREAD}" if kind in refused else f"; {RESAVE}" if kind in mended else ""


def checked_vector(node, name, kinds, role=None):
    """The dataset `node` if it is one-dimensional with elements of `kinds`
    (and, if encoded, of an encoding version the reader reads and of a type
    anndata reads in its `role`, where PLACES has it); a LayoutError saying
    which it is not, and what anndata does with it in its `role` (of
    ANNDATA_READS; None: nothing said)."""
    checked_dataset(node, name)
    check_encoding(node, name)
    if node.shape is None or len(node.shape) != 1:
        dims = "no dataspace" if node.shape is None else f"{len(node.shape)} dimensions"
        unread = role is not None and not role.startswith("matrix") and len(node.shape or ()) != 2
        raise LayoutError(f"{name} is not a vector ({dims})" + (f"; {UNREAD}" if unread else ""))
    kind = element_kind(node, name)
    if kind not in kinds:
        want = {INTEGERS: "integers", NUMBERS: "numbers", MASKS: "booleans"}.get(kinds, "strings, numbers or booleans")
        raise LayoutError(f"{name} is stored as {quoted(node.dtype, marks='')}, not as {want}"
                          + _what_anndata_does(node, role, kind))
    if role in PLACES:
        check_place(node, name, role, kind == "T")
    return node


def matrix_shape(value, where):
    """The two non-negative whole numbers of a sparse matrix's shape attribute."""
    shape = None if value is None else np.asarray(value)
    if shape is None or shape.shape != (2,):
        raise LayoutError(f"{where} has no two-dimensional shape attribute; {UNREAD}")
    if shape.dtype.kind not in "iuf" or not np.all(np.isfinite(shape) & (shape >= 0) & (shape == np.floor(shape))):
        # anndata reads no negative or non-finite shape; fractions it cuts and text it parses, so
        # whether it reads one of those depends on the frames.
        numbers = shape.dtype.kind in "iuf"
        unread = numbers and not np.all(np.isfinite(shape) & (shape >= 0))
        shown = f"[{', '.join(as_written(shape))}]" if numbers else shape.tolist()
        raise LayoutError(f"{where}'s shape attribute {quoted(shown, marks='')} is not two whole numbers "
                          f"of at least 0; {UNREAD if unread else DAMAGED}")
    return tuple(int(s) for s in shape)


# ---------------------------------------------------------------------------
# Stored bytes: chunk indexes, chunks never written, heap collections and
# string records, against what HDF5 and read_all_datasets would do with them.

def check_chunk_index(name, dset, chunks, row_bytes, file_size, bounds=None):
    """A LayoutError unless each stored chunk of chunked `dset` (`chunks`: first
    rows, file offsets, sizes, placed off the first axis), of `row_bytes` a row,
    starts a chunk of its own, is stored as the bytes of its rows (whole, or
    clipped at the end; for a filtered one, within `bounds`, the least and
    most bytes of each through its filters) and lies within the file's
    `file_size` bytes: every chunk is checked against the chunk it should
    be, since read_all_datasets writes what the index says."""
    first, offsets, sizes, aside = chunks[:4]
    step, declared = dset.chunks[0], dset.shape[0]
    misplaced = np.flatnonzero((first % step != 0) | (first >= declared) | aside)
    ordered = np.sort(first)
    twice = np.flatnonzero(ordered[1:] == ordered[:-1])
    if len(misplaced) or len(twice):
        off_axis = len(misplaced) and aside[misplaced[0]]
        at = int(first[misplaced[0]] if len(misplaced) else ordered[twice[0]])
        where = (at,) + (("…",) if off_axis else (0,) * (len(dset.shape) - 1))
        raise LayoutError(f"{name}'s chunk index places a chunk at {where}, which is not the start of "
                          f"a chunk of its own; {DAMAGED}")
    whole = step * row_bytes
    if bounds is not None:
        wrong = (sizes < bounds[0]) | (sizes > bounds[1])
        if wrong.any():
            k = int(np.flatnonzero(wrong)[0])
            raise LayoutError(f"{name}'s chunk at row {int(first[k]):,} is stored as {int(sizes[k]):,} bytes, "
                              f"{'more' if sizes[k] > bounds[1][k] else 'fewer'} than its filters make of the "
                              f"{whole:,} of its {step:,} rows (at {'most' if sizes[k] > bounds[1][k] else 'least'} "
                              f"{int(bounds[int(sizes[k] > bounds[1][k])][k]):,}); {DAMAGED}")
    clipped = np.minimum(step, declared - first) * row_bytes
    wrong = (sizes != whole) & (sizes != clipped) if bounds is None else np.zeros(len(sizes), bool)
    if wrong.any():
        k = int(np.flatnonzero(wrong)[0])
        raise LayoutError(f"{name}'s chunk at row {int(first[k]):,} is stored as {int(sizes[k]):,} bytes, "
                          f"not the {whole:,} of its {step:,} rows; {DAMAGED}")
    past = (offsets > np.uint64(file_size)) | (sizes > np.uint64(file_size) - np.minimum(
        offsets, np.uint64(file_size)))
    if past.any():
        k = int(np.flatnonzero(past)[0])
        raise LayoutError(f"{name}: its chunk at row {int(first[k]):,} reaches past the end of the file; "
                          f"{DAMAGED}")


def check_chunk_corners(name, dset, corners):
    """A LayoutError unless each stored chunk of chunked `dset`, by its
    `corners` (its first element along each axis), starts a chunk of its
    own within the dataset's extent: chunks unpacked here are placed where
    the index says."""
    chunks, shape = np.array(dset.chunks, np.int64), np.array(dset.shape, np.int64)
    wrong = np.flatnonzero(((corners % chunks) != 0).any(axis=1) | (corners >= shape).any(axis=1)
                           | (corners < 0).any(axis=1))
    grid = -(-shape // chunks)
    places = np.ravel_multi_index(tuple((corners // chunks).T), grid, mode="clip") if len(corners) else corners
    ordered = np.sort(places)
    twice = np.flatnonzero(ordered[1:] == ordered[:-1])
    if len(wrong) or len(twice):
        k = int(wrong[0]) if len(wrong) else int(np.flatnonzero(places == ordered[twice[0]])[1])
        raise LayoutError(f"{name}'s chunk index places a chunk at ({', '.join(f'{int(v):,}' for v in corners[k])}), "
                          f"which is not the start of a chunk of its own; {DAMAGED}")


def dims(shape):
    """A shape as a message gives it: 8,000,000 x 120."""
    return " x ".join(f"{n:,}" for n in shape)


def sized(size):
    """`size` bytes to three figures, in the unit that fits (192 KB, 3.84 GB)."""
    for unit, scale in (("KB", 10**3), ("MB", 10**6), ("GB", 10**9), ("TB", 10**12)):
        if size < 999.5 * scale:
            return f"{size:,} bytes" if size < 1000 else f"{size / scale:.3g} {unit}"
    return f"{size / 10**15:.3g} PB"


# A filtered chunk is unpacked whole (by HDF5, or here) to take any part of
# it; an unfiltered one is read only where a read asks (by HDF5 and by
# read_all_datasets alike), so its size costs nothing. Writers make chunks
# far past a dataset's values (a chunk size given for a small matrix, a
# resizable dataset shrunk, h5py's appended datasets), and unpacking one, or
# a few, of them takes no more than memory the plan holds it to. What no
# writer makes is unpacking far out of proportion to the values held: a
# dataset is refused only where unpacking every chunk it declares is past
# UNPACK_FLOOR bytes in all and CHUNK_REACH times its values.
UNPACK_FLOOR = 1 << 32
CHUNK_REACH = 16


def check_chunk_reach(name, dset, element_size):
    """A LayoutError where unpacking every chunk filtered `dset` declares, of
    `element_size` bytes an element as unpacked, takes past UNPACK_FLOOR
    bytes in all and CHUNK_REACH times the bytes of its values."""
    chunk = math.prod(dset.chunks) * element_size
    count = math.prod(-(-s // c) for c, s in zip(dset.chunks, dset.shape))
    held = math.prod(dset.shape) * element_size
    if count * chunk > UNPACK_FLOOR and count * chunk > CHUNK_REACH * held:
        many = f"{count:,} chunks" if count > 1 else "its chunk"
        raise LayoutError(f"{name}: its chunks of {dims(dset.chunks)} reach far past its {dims(dset.shape)} values "
                          f"({sized(count * chunk)} to unpack {many} whole, for {sized(held)} of values); "
                          f"{DAMAGED} or was not written by a known writer")


def written_chunks(dset, first):
    """The sorted chunk rows (first row // the chunk's rows) of chunked `dset`
    whose every chunk across the other axes is stored, from the stored
    chunks' first rows `first`: of the order of the chunks stored, whatever
    the rows declared."""
    chunks = dset.chunks or dset.shape
    step = chunks[0]
    across = int(np.prod([-(-s // c) for s, c in zip(dset.shape[1:], chunks[1:])], dtype=np.int64))
    held, count = np.unique(first[(first >= 0) & (first % step == 0)] // step, return_counts=True)
    return held[count >= across]


def check_written(name, dset, part, written):
    """A LayoutError where rows `part` (a slice, or increasing indices) of
    `dset`, whose fill time is never and whose chunk rows `written` are
    stored (written_chunks), lie, whole or in part, in a chunk never written
    (or storage never allocated): HDF5 writes no fill value there, and what a
    read returns is undefined. Takes memory of the order of the chunks stored
    (and of the indices asked), not of the rows declared."""
    step = (dset.chunks or dset.shape)[0]
    if isinstance(part, slice):
        lo, hi = (part.start or 0) // step, -(-part.stop // step)
        inside = written[(written >= lo) & (written < hi)]
        if len(inside) == hi - lo:
            return
        # The runs of chunk rows missing are the gaps between those held.
        edges = np.concatenate(([lo - 1], inside, [hi]))
        gaps = np.flatnonzero(np.diff(edges) > 1)
        ranges, first, last = len(gaps), int(edges[gaps[0]]) + 1, int(edges[gaps[0] + 1]) - 1
    else:
        missing = np.setdiff1d(np.unique(np.asarray(part, np.int64) // step), written)
        if not len(missing):
            return
        ranges = 1 + int(np.count_nonzero(np.diff(missing) > 1))
        first = int(missing[0])
        last = first + int(np.argmax(np.r_[np.diff(missing) > 1, True]))
    lo, hi = first * step, min((last + 1) * step, dset.shape[0]) - 1
    rows = f"row {lo:,}" if lo == hi else f"rows {lo:,} to {hi:,}"
    more = f" and {ranges - 1:,} more range{'s' if ranges > 2 else ''}" if ranges > 1 else ""
    hold = "holds" if lo == hi and ranges == 1 else "hold"
    raise LayoutError(f"{name}: {rows}{more} {hold} values never written, and its fill time is 'never': HDF5 "
                      f"leaves them undefined; write the dataset whole")


def check_heap_collections(fd, name, records, sizes, base_address):
    """A LayoutError unless every global heap collection the string records
    of `name` point into is whole as HDF5 walks it: each object (a free
    space one counting its own header) within the collection's size. The
    heap read stops at the free space, past which HDF5 still walks. `sizes`
    are the file's (offset size, length size)."""
    offset_size, length_size = sizes
    h, o = 8 + length_size, offset_size
    addresses = np.unique(np.ascontiguousarray(records[:, 4:4 + o]).view(f"<u{o}").ravel())
    for address in addresses.tolist():
        head = os.pread(fd, h, base_address + address)
        size = int.from_bytes(head[8:], "little") if len(head) == h else 0
        collection = os.pread(fd, size, base_address + address) if size >= h else b""
        position, end = h, len(collection)
        while end and end - position >= h:
            index = int.from_bytes(collection[position:position + 2], "little")
            length = int.from_bytes(collection[position + 8:position + h], "little")
            need = h + ((length + 7) & ~7) if index else length
            if need == 0 or need > end - position:
                raise LayoutError(f"{name}: the global heap collection at file offset {address:,} holds "
                                  f"an object past its {size:,} bytes; {DAMAGED}")
            position += need


def record_lengths(records):
    """The string lengths that variable-length string records (rows of
    `records`, uint8: a 4-byte little-endian length, then the heap
    collection's address and the object's index) declare, as uint32."""
    return np.ascontiguousarray(records[:, :4]).view("<u4").ravel()


def check_string_lengths(name, records, offsets):
    """A LayoutError unless every string's length in its record is that of
    the string read from the heap, or one more (the heap read drops an
    object's last NUL), as a damaged record or heap object gives another
    string or none. True when every length is the string's own."""
    stored = record_lengths(records).astype(np.int64)
    got = np.diff(offsets)
    bad = np.flatnonzero((stored != got) & (stored != got + 1))
    if len(bad):
        k = bad[0]
        raise LayoutError(f"{name}: string {k:,} is {stored[k]:,} bytes long in its record but {got[k]:,} in the "
                          f"file's heap; {DAMAGED}")
    return bool(np.all(stored == got))


# ---------------------------------------------------------------------------
# A compressed matrix's lengths, offsets and indices, and a categorical's
# codes, against the shape they belong to.

def _sides(encoding, shape):
    """(major, minor, what a major is, what a minor is) of a compressed matrix."""
    major, minor = shape if encoding == "csr_matrix" else shape[::-1]
    return (major, minor) + (("rows", "genes") if encoding == "csr_matrix" else ("columns", "cells"))


def check_lengths(where, encoding, shape, num_offsets, num_values, num_indices):
    """A LayoutError unless a compressed matrix declares one offset per row
    (per column for CSC) and one more, and as many indices as values: checked
    on the declared lengths, before anything of that length is allocated."""
    major, _, rows, _ = _sides(encoding, shape)
    if num_offsets != major + 1:
        raise LayoutError(f"{where}/indptr holds {num_offsets:,} offsets for {major:,} {rows}; {DAMAGED}")
    if num_values != num_indices:
        raise LayoutError(f"{where} stores {num_values:,} values but {num_indices:,} indices; {DAMAGED}")


def check_offsets(where, indptr, num_values):
    """A LayoutError unless `indptr` runs from 0 to the `num_values` stored
    values without decreasing. Returns it as int64."""
    if indptr[0] != 0:
        raise LayoutError(f"{where}/indptr starts at {indptr[0]}, not 0; {DAMAGED}")
    if indptr.max() > num_values:
        raise LayoutError(f"{where}/indptr holds {indptr.max():,}, past its {num_values:,} stored values; {DAMAGED}")
    offsets = indptr.astype(np.int64, copy=False)
    fall = np.flatnonzero(offsets[1:] < offsets[:-1])
    if len(fall):
        raise LayoutError(f"{where}/indptr decreases from {offsets[fall[0]]:,} to {offsets[fall[0] + 1]:,} "
                          f"(at offset {fall[0] + 1:,}); {DAMAGED}")
    if offsets[-1] != num_values:
        raise LayoutError(f"{where}/indptr ends at {offsets[-1]:,}, not at its {num_values:,} stored values; "
                          f"{DAMAGED}")
    return offsets


def check_indices(where, encoding, shape, indices, offsets):
    """A LayoutError unless every index lies within the columns (rows for
    CSC) and none stands twice in a row (a column)."""
    _, minor, rows, columns = _sides(encoding, shape)
    if len(indices):
        low, high = indices.min(), indices.max()
        if low < 0 or high >= minor:
            bad = low if low < 0 else high
            raise LayoutError(f"{where}/indices holds {bad:,}, outside the {minor:,} {columns}; {DAMAGED}")
    twice = stored_twice(indices, offsets, minor)
    if twice is not None:
        raise LayoutError(f"{where} stores {columns[:-1]} {twice[1]:,} twice in {rows[:-1]} {twice[0]:,}; {DAMAGED}")


def stored_twice(indices, indptr, minor, piece=1 << 22):
    """(row, index) of the first index that a row holds twice (a column, for
    CSC), or None. Indices are taken a piece at a time; only rows whose
    indices do not rise throughout are sorted to be searched."""
    n = len(indices)
    for lo in range(0, n, piece):
        signals.hand_on()
        part = indices[lo:min(n, lo + piece + 1)]
        fall = np.flatnonzero(part[1:] <= part[:-1]) + (lo + 1)
        if not len(fall):
            continue
        rows = np.searchsorted(indptr, fall, side="right") - 1
        rows = np.unique(rows[indptr[rows] != fall])     # a fall at a row's start is no fault
        if not len(rows):
            continue
        starts, lengths = indptr[rows], indptr[rows + 1] - indptr[rows]
        within = np.arange(lengths.sum()) - np.repeat(np.cumsum(lengths) - lengths, lengths)
        keys = np.repeat(np.arange(len(rows), dtype=np.int64), lengths) * minor
        keys += indices[np.repeat(starts, lengths) + within].astype(np.int64)
        keys.sort()
        same = np.flatnonzero(keys[1:] == keys[:-1])
        if len(same):
            key = int(keys[same[0]])
            return int(rows[key // minor]), key % minor
    return None


def check_codes(column, codes, num_categories):
    """A LayoutError unless every code of a categorical is -1 (missing) or
    names one of its categories; compared in the codes' own type, so that a
    wide unsigned code is not taken for -1."""
    if len(codes) and ((codes.dtype.kind == "i" and codes.min() < -1) or codes.max() >= num_categories):
        bad = codes.max() if codes.max() >= num_categories else codes.min()
        raise LayoutError(f"obs/{column}/codes holds {bad:,}, outside -1 to {num_categories - 1:,} (its "
                          f"{num_categories:,} categories); {DAMAGED}")


# ---------------------------------------------------------------------------
# External links: the files HDF5 opens on the way to what is read.

# The groups the reader reads in, from the file's root.
READ_GROUPS = ("X", "layers", "raw", "obs", "var")


def check_link_targets(f, paths=READ_GROUPS):
    """A LayoutError for an external link, on the way to or within `paths`
    (in this file and the files its links reach, soft links followed), whose
    target, as HDF5 finds it, is not a regular file: HDF5 opens a target as it
    follows the link, and opening a FIFO waits for a writer that never comes.
    A link HDF5 finds no target for is left to HDF5, which refuses it."""
    seen = set()
    for path in paths:
        _check_path(f, "/" + path.strip("/"), seen, "")


def _check_path(f, path, seen, via, depth=0):
    """Checks the external links on the way to and below `path` of `f`;
    `via` says how the walk came to `f` (the links followed to it), for the
    refusal to name the link in the file given."""
    key = (os.path.realpath(f.filename), path)
    if key in seen or depth > 32:                  # HDF5 refuses a longer chain of links itself
        return
    seen.add(key)
    group, parts = f["/"], [p for p in path.split("/") if p]
    try:
        for k, part in enumerate(parts):
            links, link = group.id.links, _link_bytes(part)
            if not links.exists(link):
                return
            kind, where = links.get_info(link).type, "/".join(parts[:k + 1])
            if kind == h5py.h5l.TYPE_SOFT:
                target = _link_text(links.get_val(link))
                _check_path(f, target if target.startswith("/") else f"{_path_of(group)}/{target}",
                            seen, via, depth + 1)
            elif kind == h5py.h5l.TYPE_EXTERNAL:
                name, inner = links.get_val(link)
                _check_external(f, where, os.fsdecode(name), _link_text(inner), seen, via, depth + 1)
            group = group[link]
            if not isinstance(group, h5py.Group):
                return
        below = []
        group.id.links.visit(lambda name, info: below.append(name) if info.type != h5py.h5l.TYPE_HARD else None,
                             info=True)
    except LayoutError:
        raise
    except (KeyError, OSError, RuntimeError, ValueError):
        return                                     # damage the reader meets and reports where it reads
    for name in below:
        _check_path(f, f"{_path_of(group)}/{_link_text(name)}", seen, via, depth + 1)


# A link's name or a soft link's target as HDF5 holds it (bytes) and as the
# walk joins paths (text): bytes that are not UTF-8 kept as escapes, so that
# a link named so is checked as any other and turns back into its own name.
def _link_text(name):
    return name.decode("utf-8", "surrogateescape")


def _link_bytes(text):
    return text.encode("utf-8", "surrogateescape")


def _path_of(group):
    """The path of `group` as the walk writes paths, "" for the root (h5py's
    name gives bytes for one that is not UTF-8)."""
    return _link_text(h5py.h5i.get_name(group.id)).rstrip("/")


def _check_external(f, where, name, inner, seen, via, depth):
    """Checks the file HDF5 opens for the external link at `where` of `f`
    (to `name`, object `inner`): a regular file, whose links on the way to
    and below `inner` are checked in turn."""
    target, mode = link_target(f, name)
    if target is None:
        return
    route = (f"{via}{quoted(_link_bytes(where), 4 * QUOTED, marks='')} is an external link to "
             f"{quoted(os.path.abspath(target), 4 * QUOTED, marks='')}")
    if not stat.S_ISREG(mode):
        raise LayoutError(f"{route}, which is not a regular file (opening a FIFO or a device can wait for ever); "
                          f"give links to files only")
    if h5py.is_hdf5(target):
        with h5py.File(target, "r") as other:
            _check_path(other, inner, seen, f"{route}, whose ", depth)


def link_target(f, name):
    """(path, st_mode) of the file HDF5 opens for an external link of `f` to
    `name`, or (None, None) where it opens none. HDF5 tries, in this order,
    `name` itself when absolute, then the name (less its folder when
    absolute) under each folder of HDF5_EXT_PREFIX (taken as written: no
    ${ORIGIN}), under the folder of the file holding the link and in the
    working folder; it passes over a path it cannot open and stops at the
    first it opens, whatever that is (a folder, a FIFO, a file that is not
    HDF5). The link access property's prefix, which h5py leaves empty, comes
    after HDF5_EXT_PREFIX."""
    here = os.path.dirname(os.path.abspath(f.filename))
    relative = os.path.basename(name) if os.path.isabs(name) else name
    prefixes = [p for p in os.environ.get("HDF5_EXT_PREFIX", "").split(":") if p]
    candidates = [name] if os.path.isabs(name) else []
    candidates += [os.path.join(p, relative) for p in prefixes + [here]] + [relative]
    for candidate in candidates:
        try:
            mode = os.stat(candidate).st_mode
        except (OSError, ValueError):              # none there, or no name a path holds
            continue
        # Whether HDF5 can open it, asked without opening it: a FIFO would wait.
        if os.access(candidate, os.R_OK, effective_ids=os.access in os.supports_effective_ids):
            return candidate, mode
    return None, None
