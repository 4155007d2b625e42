"""Stored strings as text: each read as UTF-8, as h5py and anndata read it."""
from layout_checks import LayoutError, quoted


def decode_strings(name, offsets, data):
    """Packed strings (int64 offsets into uint8 bytes) of dataset `name` as a
    list of str, each ending at its first NUL, as h5py reads a
    variable-length string."""
    raw = data.tobytes()
    bounds = offsets.tolist()
    return decoded(name, [raw[bounds[k]:bounds[k + 1]].split(b"\0", 1)[0] for k in range(len(bounds) - 1)])


def decoded(name, values, rows=None):
    """The stored strings `values` (bytes; of `rows` of dataset `name`, all
    of them for None) as str, read as UTF-8 (ASCII is UTF-8 too) whatever
    their storage; a LayoutError for one that is not UTF-8, as h5py's and
    anndata's reads refuse it: no reading of other bytes keeps every
    distinct label distinct and prints it as written."""
    try:
        return [v.decode() for v in values]
    except UnicodeDecodeError:
        k, bad = next((k, v) for k, v in enumerate(values) if not _utf8(v))
        row = k if rows is None else int(rows[k])
        raise LayoutError(f"{name}: string {row:,}, {quoted(bad)}, is not UTF-8 text, as anndata writes and reads "
                          f"strings; write it as UTF-8") from None


def _utf8(value):
    try:
        value.decode()
    except UnicodeDecodeError:
        return False
    return True
