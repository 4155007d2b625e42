"""Scratch storage of the parallel kernels: sized in 64 bits before anything is
allocated, and failures inside a region raised on the calling thread."""
import numpy as np
import pytest

from conftest import garbage, load, needs_throwing_new, run_python

HUGE = 2**32 - 1


def _bin_count(level):
    counts = garbage(100_000, np.uint32)
    return (load(level, "kernelkit").bin_count, (np.zeros(10**6, np.int32), counts, HUGE), [counts])


def _clipped_sum(level):
    genes = 1000
    clip = np.ones(genes, np.float32)
    b, q = garbage(genes, np.float32), garbage(genes, np.float32)
    return (load(level, "varigene").clipped_sum_csr,
            (None, None, np.zeros(1, np.int32), HUGE, genes, None, clip, b, q, HUGE), [b, q])


def _mean_and_variance(level):
    genes = 10**6
    outputs = [garbage(genes, np.float32), garbage(genes, np.float32), garbage(genes, np.uint32)]
    return (load(level, "varigene").gene_mean_and_variance_csr,
            (np.zeros(10**6, np.float32), np.zeros(10**6, np.int32), None, None, 1, genes,
             *outputs, HUGE), outputs)


def _metrics_csc(level):
    cells = 10**6
    outputs = [garbage(cells, np.uint32), garbage(cells, np.uint32), garbage(cells, np.float32)]
    return (load(level, "cellcheck").cellcheck_metrics_csc,
            (np.zeros(0, np.float32), np.zeros(0, np.int32), np.zeros(10**5 + 1, np.int32),
             np.zeros(10**5, np.bool_), *outputs, HUGE), outputs)


@pytest.mark.parametrize("case", [_bin_count, _clipped_sum, _mean_and_variance, _metrics_csc],
                         ids=lambda c: c.__name__.strip("_"))
def test_scratch_beyond_memory_raises_at_once(level, case):
    """A thread count that would need more per-share scratch than the machine
    has raises MemoryError before any is allocated, and writes nothing."""
    fn, args, outputs = case(level)
    with pytest.raises(MemoryError):
        fn(*args)
    for out in outputs:
        assert (out.view(np.uint8) == 0xA5).all()


@needs_throwing_new
def test_share_failure_under_memory_pressure_raises(level):
    """Shares whose scratch cannot be had under an address-space limit record
    the failure without the interpreter; the call raises MemoryError."""
    result = run_python(f"""
        import resource
        import numpy as np
        from sorvel.{level} import varigene
        rng = np.random.default_rng(3)
        n, genes = 763_455, 385
        data = np.ones(n, np.float32)
        indices = rng.integers(0, genes, n).astype(np.int32)
        out = [np.zeros(genes, np.float32), np.zeros(genes, np.float32), np.zeros(genes, np.uint32)]
        varigene.gene_mean_and_variance_csr(data, indices, None, None, 1, genes, *out, 4)
        vm = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (vm + 3 * 2**30, resource.RLIM_INFINITY))
        try:
            varigene.gene_mean_and_variance_csr(data, indices, None, None, 1, genes, *out, 2**32 - 1)
        except MemoryError:
            print("MemoryError")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["MemoryError"], result.stderr
