"""The README's example: the whole analysis on 2,000 generated cells, on the
highest level built here (once, not per level: it is a check that the
modules fit together, each module's own tests cover every level)."""
import importlib.util
import os
import pathlib

import pytest

from conftest import runnable_levels

for needed in ("h5py", "sklearn", "matplotlib"):
    pytest.importorskip(needed)

EXAMPLE = pathlib.Path(__file__).resolve().parent.parent / "examples" / "pipeline.py"


def load_example():
    spec = importlib.util.spec_from_file_location("pipeline_example", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.mark.skipif(not runnable_levels(), reason="no level built here runs on this CPU")
def test_pipeline_on_generated_cells(tmp_path):
    pipeline = load_example()
    r = pipeline.run(["--cells", "2000", "--out", str(tmp_path), "--level", runnable_levels()[-1],
                      "--threads", str(min(4, len(os.sched_getaffinity(0)))), "--quiet"])
    # Over seeds 0-4: ARI 0.96 to 0.99, doublet AUROC 0.86 to 0.90, batch mixing
    # 0.47-0.54 before correction and 1.00-1.03 after.
    assert r["ari"] > 0.85, r["ari"]
    assert r["doublet_auroc"] > 0.78, r["doublet_auroc"]
    assert r["mixing_after"] > max(0.85, r["mixing_before"] + 0.3), (r["mixing_before"], r["mixing_after"])
    assert 0 < r["cells_kept"] < r["cells_after_qc"] < r["cells_read"] == 2000
    png = pathlib.Path(r["png"])
    assert png.stat().st_size > 10_000 and png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert not (tmp_path / "generated.h5ad").exists()
