"""labels: text labels on scatter plots against adjustText and textalloc.

Each tool labels the same points on a fresh figure of the same size; quality
is measured by one function on the final figures: label-label overlaps (count
and area), labels outside the axes, background points and anchors covered by
a label, leader-line crossings (each leader taken from the anchor to the
nearest point of its text, for every tool alike) and the mean distance from an
anchor to its label's centre, in pixels. Ours and textalloc run five times each,
interleaved, and their median times count; adjustText runs once."""
import importlib
import itertools
import pathlib
import time

import numpy as np

import datagen
import harness

FIGSIZE, DPI = (8, 6), 100
HERE = pathlib.Path(__file__).resolve().parent
ADJUSTTEXT_MAX_POINTS = 20_000
# Ours and textalloc run this many times per case, interleaved; the median counts.
REPEATS = 5


def clustered_layout(m, k, rng):
    """A 2-D embedding of m cells in k clusters of skewed sizes (datagen.py),
    and the cluster centres (the label anchors)."""
    points, _, _, centres = datagen.clustered_points(m, rng, num_clusters=k, dims=2, spread=8.0)
    return points, centres


def volcano(num_genes, n, rng):
    """A volcano-like plot: log fold changes against -log10 p-values; the n
    most significant genes are labelled."""
    lfc = rng.standard_normal(num_genes) * 1.2
    p = np.exp(-np.abs(lfc) * rng.exponential(3, num_genes))
    y = -np.log10(np.maximum(p, 1e-300))
    pts = np.c_[lfc, y]
    top = np.argsort(-y)[:n]
    return pts, pts[top]


def names(n, rng, kind):
    if kind == "clusters":
        types = ["T cells", "B cells", "NK", "Monocytes", "DC", "Platelets", "Erythroid", "HSC"]
        return [f"{types[i % len(types)]} {i}" for i in range(n)]
    letters = np.array(list("ABCDEFGHIKLMNPRSTVWXYZ"))
    return ["".join(rng.choice(letters, rng.integers(3, 8))) + str(rng.integers(1, 20)) for _ in range(n)]


def new_axes(plt, background, anchors):
    """The plot before labelling: the background cells and the labelled points."""
    fig, ax = plt.subplots(figsize=FIGSIZE, dpi=DPI)
    if len(background):
        ax.scatter(background[:, 0], background[:, 1], s=1, c="0.6", rasterized=True)
    ax.scatter(anchors[:, 0], anchors[:, 1], s=6, c="k")
    return fig, ax


def run_tool(tool, plt, labels, background, anchors, texts):
    """Labels the anchors with one tool; returns (figure, axes, label texts,
    seconds)."""
    fig, ax = new_axes(plt, background, anchors)
    bx = background[:, 0] if len(background) else None
    by = background[:, 1] if len(background) else None
    start = time.perf_counter()
    if tool == "sorvel":
        labels.label(ax, anchors[:, 0], anchors[:, 1], texts, bx, by)
        out = list(ax.texts)
    elif tool == "adjustText":
        from adjustText import adjust_text
        out = [ax.text(x, y, s, fontsize=10) for (x, y), s in zip(anchors, texts)]
        pts = np.concatenate([background, anchors]) if len(background) else anchors
        adjust_text(out, x=pts[:, 0], y=pts[:, 1], target_x=anchors[:, 0], target_y=anchors[:, 1],
                    ax=ax, arrowprops=dict(arrowstyle="-", color="0.45", lw=0.6))
    else:
        import textalloc
        textalloc.allocate(ax, anchors[:, 0], anchors[:, 1], texts, x_scatter=bx, y_scatter=by,
                           textsize=10, linecolor="0.45", linewidth=0.6)
        out = list(ax.texts)
    return fig, ax, out, time.perf_counter() - start


def quality(fig, ax, texts, background, anchors):
    fig.canvas.draw()
    renderer = fig.canvas.get_renderer()
    boxes = np.array([t.get_window_extent(renderer).extents for t in texts]).reshape(-1, 4)
    x0, y0, w, h = ax.bbox.bounds
    anchors_px = ax.transData.transform(anchors)
    overlaps, area = 0, 0.0
    for a, b in itertools.combinations(range(len(boxes)), 2):
        ox = min(boxes[a, 2], boxes[b, 2]) - max(boxes[a, 0], boxes[b, 0])
        oy = min(boxes[a, 3], boxes[b, 3]) - max(boxes[a, 1], boxes[b, 1])
        if ox > 0 and oy > 0:
            overlaps += 1
            area += ox * oy
    outside = int(((boxes[:, 0] < x0 - 0.5) | (boxes[:, 2] > x0 + w + 0.5) |
                   (boxes[:, 1] < y0 - 0.5) | (boxes[:, 3] > y0 + h + 0.5)).sum())

    def covered(points):
        if len(points) == 0:
            return 0
        hit = np.zeros(len(points), bool)
        for b in boxes:
            hit |= ((points[:, 0] > b[0]) & (points[:, 0] < b[2]) &
                    (points[:, 1] > b[1]) & (points[:, 1] < b[3]))
        return int(hit.sum())

    ends = np.c_[np.clip(anchors_px[:, 0], boxes[:, 0], boxes[:, 2]),
                 np.clip(anchors_px[:, 1], boxes[:, 1], boxes[:, 3])]

    def cross(o, a, b):
        return (a[0] - o[0]) * (b[1] - o[1]) - (a[1] - o[1]) * (b[0] - o[0])
    crossings = sum(1 for a, b in itertools.combinations(range(len(ends)), 2)
                    if cross(anchors_px[b], ends[b], anchors_px[a]) * cross(anchors_px[b], ends[b], ends[a]) < 0
                    and cross(anchors_px[a], ends[a], anchors_px[b]) * cross(anchors_px[a], ends[a], ends[b]) < 0)
    centres = np.c_[(boxes[:, 0] + boxes[:, 2]) / 2, (boxes[:, 1] + boxes[:, 3]) / 2]
    distance = float(np.linalg.norm(centres - anchors_px, axis=1).mean())
    bg = ax.transData.transform(background) if len(background) else np.zeros((0, 2))
    return (f"overlaps {overlaps} ({area:.0f} px2), outside {outside}, covered points "
            f"{covered(bg)}, covered anchors {covered(anchors_px)}, crossings {crossings}, "
            f"distance {distance:.0f} px")


def run(report, args):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    labels = importlib.import_module(f"sorvel.{args.level}.labels")
    rng = np.random.default_rng(0)
    cases = []
    for m in (0, 20_000, 100_000):
        for n in (10, 50, 200):
            background, anchors = clustered_layout(m, n, rng)
            cases.append((f"{n} cluster names, {m:,} cells", background, anchors,
                          names(n, rng, "clusters")))
    pts, top = volcano(20_000, 50, rng)
    cases.append(("50 gene names, volcano of 20,000 genes", pts, top, names(50, rng, "genes")))
    pictures = {}
    for case, background, anchors, texts in cases:
        results = {}
        times = {"sorvel": [], "textalloc": []}
        runs = [tool for _ in range(REPEATS) for tool in ("sorvel", "textalloc")] + ["adjustText"]
        for k, tool in enumerate(runs):
            last = k >= len(runs) - 3
            if tool == "adjustText" and len(background) >= ADJUSTTEXT_MAX_POINTS:
                # Its memory grows with the square of the points (about 9 GB at
                # 10,000 points and 50 labels, 36 GB at 20,000).
                results[tool] = (None, f"not run at >= {ADJUSTTEXT_MAX_POINTS:,} points: "
                                       "its memory grows with the square of the points")
                continue
            open_figures = set(plt.get_fignums())
            try:
                with harness.memory_cap() as allowance:
                    fig, ax, out, seconds = run_tool(tool, plt, labels, background, anchors, texts)
            except MemoryError:  # numpy's array-size failure included
                for number in set(plt.get_fignums()) - open_figures:
                    plt.close(number)
                limit = "" if allowance is None else f" of the {allowance / 2**30:.0f} GiB available"
                results[tool] = (None, f"failed: needs more memory than the machine has{limit}")
                continue
            if tool in times:
                times[tool].append(seconds)
                seconds = float(np.median(times[tool]))
            if not last:  # the layouts repeat: the quality of the last run stands for all
                plt.close(fig)
                continue
            note = quality(fig, ax, out, background, anchors)
            if tool in times:
                note = f"median of {len(times[tool])} runs; {note}"
            results[tool] = (seconds, note)
            if case.startswith("50 cluster names, 20,000"):
                pictures[tool] = fig
            else:
                plt.close(fig)
        # The one figure draw inside our call, timed on its own.
        fig, ax = new_axes(plt, background, anchors)
        start = time.perf_counter()
        fig.canvas.draw()
        draw = time.perf_counter() - start
        plt.close(fig)
        ours, ours_note = results["sorvel"]
        for tool in ("textalloc", "adjustText"):
            seconds, note = results[tool]
            report.row(case, "label", ours, tool, seconds,
                       f"ours: {ours_note}, of which figure draw {draw * 1e3:.0f} ms; "
                       f"{tool}: {note}")
    if pictures:
        side = plt.figure(figsize=(FIGSIZE[0] * 3, FIGSIZE[1]), dpi=DPI)
        for k, tool in enumerate(("sorvel", "textalloc", "adjustText")):
            if tool not in pictures:
                continue
            pictures[tool].canvas.draw()
            image = np.asarray(pictures[tool].canvas.buffer_rgba())
            sub = side.add_subplot(1, 3, k + 1)
            sub.imshow(image)
            sub.set_title(tool)
            sub.axis("off")
        side.tight_layout()
        (HERE / "out").mkdir(exist_ok=True)
        side.savefig(HERE / "out" / "labels_50.png")
        plt.close("all")
