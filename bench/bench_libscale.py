"""libscale: TMM factors of pseudobulk samples against edgeR's calcNormFactors
(method "TMM", run by Rscript; Debian's r-bioc-edger), or against a float64
numpy version of the method where R is not installed. The samples are
datagen.py's pseudobulk sums of 10,000 cells each."""
import importlib
import os
import pathlib
import shutil
import subprocess
import tempfile

import numpy as np
from scipy.stats import rankdata

import datagen
import harness

NUM_GENES = 30_000
# Deep samples, about 7 million counts each (a pseudobulk of a few thousand
# cells): shallower sums tie often at the trim bounds, where float32 and
# float64 may keep different genes.
CELLS_PER_SAMPLE = 10_000
LOGRATIO_TRIM, SUM_TRIM, A_CUTOFF = 0.3, 0.05, -1e10


def tmm64_sample(o, nO, r, nR):
    """M and A values of the kept genes, their variances, and the bounds."""
    with np.errstate(divide="ignore", invalid="ignore"):
        logR = np.log2((o / nO) / (r / nR))
        absE = (np.log2(o / nO) + np.log2(r / nR)) / 2
        v = (nO - o) / nO / o + (nR - r) / nR / r
    keep = np.isfinite(logR) & np.isfinite(absE) & (absE > A_CUTOFF)
    return logR[keep], absE[keep], v[keep], keep


def numpy_tmm(X, lib, ref):
    """norm.factors of the published method in float64."""
    r, nR = X[ref].astype(np.float64), float(lib[ref])
    f = np.ones(X.shape[0])
    for s in range(X.shape[0]):
        logR, absE, v, _ = tmm64_sample(X[s].astype(np.float64), float(lib[s]), r, nR)
        n = logR.size
        if n == 0 or np.max(np.abs(logR)) < 1e-6:
            continue
        loL, loS = int(np.floor(n * LOGRATIO_TRIM)), int(np.floor(n * SUM_TRIM))
        rl, ra = rankdata(logR), rankdata(absE)
        sel = (rl >= loL + 1) & (rl <= n - loL) & (ra >= loS + 1) & (ra <= n - loS)
        f[s] = 2 ** (np.sum(logR[sel] / v[sel]) / np.sum(1 / v[sel]))
    return f / np.exp(np.mean(np.log(f)))


def clean_samples(X, lib, ref, gap=1e-5):
    """Samples whose results float32 and float64 must agree on: the float32
    trim bounds equal floor(n * trim), and at every trim bound the M (or A)
    values within `gap` of the bound's neighbours all come from one pair of
    counts (exact ties in any precision) or there are none."""
    r, nR = X[ref].astype(np.float64), float(lib[ref])
    clean = np.ones(X.shape[0], bool)
    for s in range(X.shape[0]):
        logR, absE, _, keep = tmm64_sample(X[s].astype(np.float64), float(lib[s]), r, nR)
        pair = X[s][keep].astype(np.int64) * (2**32) + X[ref][keep]
        n = logR.size
        for values, trim in ((logR, LOGRATIO_TRIM), (absE, SUM_TRIM)):
            lo = int(np.floor(n * trim))
            if int(np.float32(n) * np.float32(trim)) != lo:
                clean[s] = False
            if lo == 0 or n == 0:
                continue
            order = np.argsort(values)
            v, p = values[order], pair[order]
            for k in (lo, n - lo):  # the bound lies between sorted places k - 1 and k
                if v[k] - v[k - 1] >= gap:
                    continue
                near = np.abs(v - v[k]) < 2 * gap
                if np.unique(p[near]).size > 1:
                    clean[s] = False
    return clean


R_SCRIPT = """
suppressMessages(library(edgeR))
args <- commandArgs(trailingOnly = TRUE)
S <- as.integer(args[2]); G <- as.integer(args[3]); ref <- as.integer(args[4]) + 1L
repeats <- as.integer(args[5])
x <- matrix(readBin(file.path(args[1], "x.bin"), "integer", n = S * G), nrow = G)
lib <- readBin(file.path(args[1], "lib.bin"), "double", n = S)
best <- Inf
for (i in seq_len(repeats)) {
  t <- system.time(f <- calcNormFactors(x, lib.size = lib, method = "TMM", refColumn = ref,
                                        logratioTrim = %s, sumTrim = %s, Acutoff = %s))[["elapsed"]]
  best <- min(best, t)
}
cat(best, "\\n")
cat(sprintf("%%.12g", f), sep = "\\n")
""" % (LOGRATIO_TRIM, SUM_TRIM, A_CUTOFF)


def edger_tmm(X, lib, ref, repeats):
    """(seconds inside R, norm.factors) of edgeR on the same matrix."""
    with tempfile.TemporaryDirectory() as d:
        X.astype(np.int32).tofile(pathlib.Path(d) / "x.bin")  # genes x samples, column-major
        lib.astype(np.float64).tofile(pathlib.Path(d) / "lib.bin")
        script = pathlib.Path(d) / "tmm.R"
        script.write_text(R_SCRIPT)
        out = subprocess.run(["Rscript", str(script), d, str(X.shape[0]), str(X.shape[1]), str(ref),
                              str(repeats)], capture_output=True, text=True, check=True).stdout.split()
    return float(out[0]), np.array(out[1:], np.float64)


def have_edger():
    return shutil.which("Rscript") is not None and subprocess.run(
        ["Rscript", "-e", "suppressMessages(library(edgeR))"], capture_output=True).returncode == 0


def install_edger():
    """Debian's r-bioc-edger, through apt-get as root (or sudo without a password)."""
    if shutil.which("apt-get") is None:
        return False
    prefix = [] if os.geteuid() == 0 else ["sudo", "-n"]
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    for command in (["apt-get", "update", "-qq"], ["apt-get", "install", "-y", "-qq", "r-bioc-edger"]):
        if subprocess.run(prefix + command, capture_output=True, env=env).returncode != 0:
            return False
    return have_edger()


def run(report, args):
    ls = importlib.import_module(f"sorvel.{args.level}.libscale")
    have_r = have_edger() or install_edger()
    if not have_r:
        print("  edgeR could not be installed: the peer is the float64 numpy version of the method")
    rng = np.random.default_rng(0)
    sizes = (10, 100, 1000, 5000, 20000) if args.large else (10, 100, 1000, 5000)
    for S in sizes:
        X = datagen.pseudobulk(S, rng, NUM_GENES, cells_per_sample=CELLS_PER_SAMPLE)
        lib = X.sum(1, dtype=np.int64)
        ref = int(np.argsort(lib)[S // 2])
        out = np.empty(S, np.float32)
        times = {t: harness.best_time(lambda: ls.calc_libscale(X, LOGRATIO_TRIM, SUM_TRIM, A_CUTOFF, ref,
                                                               out, lib, t), repeat=5)
                 for t in (1, 8)}
        ours = out.astype(np.float64) / lib
        if have_r:
            peer = "edgeR calcNormFactors TMM"
            peer_s, factors = edger_tmm(X, lib, ref, 3 if S <= 100 else 1)
        else:
            peer = "numpy float64 TMM"
            peer_s = harness.best_time(lambda: numpy_tmm(X, lib, ref), repeat=1)
            factors = numpy_tmm(X, lib, ref)
        # Raw factors against the reference: each sample on its own, free of the
        # normalisation over all samples.
        diff = np.abs((ours / ours[ref]) / (factors / factors[ref]) - 1)
        clean = clean_samples(X, lib, ref)
        zero_genes = np.count_nonzero(X.max(0) == 0) / NUM_GENES
        on_clean = (f"{diff[clean].max():.1e} on {clean.sum()} of {S} samples without near-ties at the bounds"
                    if clean.any() else f"no sample of {S} without near-ties at the bounds")
        note = f"largest factor difference {on_clean}, {diff.max():.1e} on all; {zero_genes:.0%} genes absent"
        for t in (1, 8):
            report.row(f"{S:,} x {NUM_GENES:,} uint32, {t} thr", "calc_libscale", times[t], peer, peer_s, note)
