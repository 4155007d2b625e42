"""Plot labels (module labels): the layout on a fake Axes with fixed text
metrics, and the whole call on real matplotlib figures (Agg)."""
import contextlib
import itertools
import pathlib

import numpy as np
import pytest

from conftest import SANITIZED, load, run_python
from rewrites import bad_contents

CHAR_W, LINE_H = 7.0, 12.0  # fixed metrics of the fake renderer, in pixels


@pytest.fixture
def labels(level):
    return load(level, "labels")


# ---------------------------------------------------------------------------
# A fake Axes: data = (pixels - offset) / scale, texts CHAR_W px per character.

class Box:
    def __init__(self, w, h):
        self.size = (w, h)


class FakeText:
    def __init__(self, axes, x, y, s, kw):
        self.axes, self.x, self.y, self.s, self.kw = axes, x, y, s, kw

    def set_text(self, s):
        self.s = s

    def get_window_extent(self, renderer):
        assert renderer is self.axes.renderer
        # As matplotlib's: the box is placed at the text's pixel, so a
        # position without one gives a NaN size.
        where = self.kw.get("transform", self.axes.transData).transform(np.array([[self.x, self.y]]))
        if not np.isfinite(where).all():
            return Box(np.nan, np.nan)
        return Box(CHAR_W * len(str(self.s)), LINE_H)

    def remove(self):
        self.axes.texts.remove(self)


class Transform:
    def __init__(self, scale, offset):
        self.scale, self.offset = np.asarray(scale, float), np.asarray(offset, float)

    def transform(self, xy):
        return np.asarray(xy, float) * self.scale + self.offset

    def inverted(self):
        return Transform(1 / self.scale, -self.offset / self.scale)


class MaskedTransform(Transform):
    """A log-like axis that masks x <= 0: those points have no pixel."""

    def transform(self, xy):
        xy = np.asarray(xy, float)
        out = super().transform(xy)
        out[xy[..., 0] <= 0] = np.nan
        return out

    def inverted(self):
        return Transform(1 / self.scale, -self.offset / self.scale)


class FakeCanvas:
    def __init__(self, axes):
        self.axes, self.draws = axes, 0

    def draw(self):
        self.draws += 1

    def get_renderer(self):
        return self.axes.renderer


class FakeBbox:
    def __init__(self, bounds):
        self.bounds = bounds


class FakeAxes:
    def __init__(self, bounds=(100.0, 100.0, 600.0, 400.0), scale=(10.0, 10.0)):
        self.renderer = object()
        self.figure = type("Figure", (), {})()
        self.figure.canvas = FakeCanvas(self)
        self.transData = Transform(scale, bounds[:2])
        self.bbox = FakeBbox(bounds)
        self.texts, self.lines = [], []

    def text(self, x, y, s, **kw):
        t = FakeText(self, x, y, s, kw)
        self.texts.append(t)
        return t

    def plot(self, xs, ys, **kw):
        self.lines.append((list(xs), list(ys), kw))
        return [object()]

    # Layout read back in pixels.
    def boxes(self, box_padding=4.0):
        out = []
        for t in self.texts:
            cx, cy = self.transData.transform([t.x, t.y])
            hw, hh = CHAR_W * len(t.s) / 2 + box_padding, LINE_H / 2 + box_padding
            out.append((cx - hw, cy - hh, cx + hw, cy + hh))
        return np.array(out)

    def segments(self):
        return [(self.transData.transform([xs[0], ys[0]]), self.transData.transform([xs[1], ys[1]]))
                for xs, ys, _ in self.lines]


def overlap(a, b):
    return a[0] < b[2] and b[0] < a[2] and a[1] < b[3] and b[1] < a[3]


def crosses(p1, q1, p2, q2):
    def cross(o, a, b):
        return (a[0] - o[0]) * (b[1] - o[1]) - (a[1] - o[1]) * (b[0] - o[0])
    return (cross(p2, q2, p1) * cross(p2, q2, q1) < 0) and (cross(p1, q1, p2) * cross(p1, q1, q2) < 0)


def nearest_on_rect(p, rect):
    return np.array([min(max(p[0], rect[0]), rect[2]), min(max(p[1], rect[1]), rect[3])])


def check_layout(ax, anchors, box_padding=4.0, atol=1e-3):
    """No overlaps, inside the axes, no leader crossings, each leader line
    from its anchor to the nearest point of its text rectangle."""
    boxes = ax.boxes(box_padding)
    x0, y0, w, h = ax.bbox.bounds
    for a, b in itertools.combinations(range(len(boxes)), 2):
        assert not overlap(boxes[a], boxes[b]), (a, b)
    assert (boxes[:, 0] >= x0 - atol).all() and (boxes[:, 2] <= x0 + w + atol).all()
    assert (boxes[:, 1] >= y0 - atol).all() and (boxes[:, 3] <= y0 + h + atol).all()
    segs = ax.segments()
    for a, b in itertools.combinations(range(len(segs)), 2):
        assert not crosses(*segs[a], *segs[b]), (a, b)
    anchors_px = ax.transData.transform(anchors)
    text_rects = boxes + np.array([box_padding, box_padding, -box_padding, -box_padding])
    for (start, end), p, rect in zip(segs, anchors_px, text_rects):
        np.testing.assert_allclose(start, p, atol=atol)
        np.testing.assert_allclose(end, nearest_on_rect(p, rect), atol=atol)


# ---------------------------------------------------------------------------
# Hand-worked layouts and the driver's contract.

def test_single_label_moves_to_the_cheapest_side(labels):
    """No jitter and nothing else around: the label starts on its anchor, which
    pushes it with zero force, so only the clean-up moves it: up, 4 px clear of
    the anchor (the cheapest of the four side positions)."""
    ax = FakeAxes()
    labels.label(ax, [20.0], [20.0], ["abc"], repulsion=0.0)
    (t,) = ax.texts
    assert (t.x, t.y) == pytest.approx((20.0, 20.0 + (LINE_H / 2 + 4 + 4) / 10), abs=1e-6)
    assert t.kw == {"fontsize": 10.0, "ha": "center", "va": "center"}
    (xs, ys, kw) = ax.lines[0]
    np.testing.assert_allclose([xs, ys], [[20, 20], [20, 20.8]], atol=1e-6)
    assert kw == {"lw": 0.6, "color": "0.45", "scalex": False, "scaley": False}
    assert ax.figure.canvas.draws == 1


def test_crowded_labels_end_clean(labels):
    rng = np.random.default_rng(4)
    xy = rng.uniform(10, 50, (12, 2)) * [1, 0.75]
    texts = [f"label{i}" for i in range(12)]
    scatter = rng.uniform(0, 60, (300, 2)) * [1, 0.66]
    ax = FakeAxes()
    labels.label(ax, xy[:, 0], xy[:, 1], texts, scatter[:, 0], scatter[:, 1])
    assert len(ax.texts) == 12 and len(ax.lines) == 12
    assert [t.s for t in ax.texts] == texts
    check_layout(ax, xy)


def test_identical_calls_identical_artists(labels):
    """Only the seeded jitter is random: it decides how coincident anchors'
    labels part, so another seed gives another layout."""
    xy = np.array([[30.0, 20.0]] * 4 + [[12.0, 30.0], [45.0, 8.0]])
    runs = []
    for seed in (0, 0, 1):
        ax = FakeAxes()
        labels.label(ax, xy[:, 0], xy[:, 1], [f"t{i}" for i in range(6)], seed=seed, repulsion=1e-3)
        runs.append(([(t.x, t.y) for t in ax.texts], [(tuple(x), tuple(y)) for x, y, _ in ax.lines]))
    assert runs[0] == runs[1]
    assert runs[0] != runs[2]


def test_coincident_anchors_are_separated(labels):
    ax = FakeAxes()
    labels.label(ax, [30.0] * 3, [20.0] * 3, ["aa", "bb", "cc"])
    check_layout(ax, np.array([[30.0, 20.0]] * 3))


def test_background_points_equal_to_anchors_or_not_finite_are_dropped(labels):
    """A background point equal to an anchor, and non-finite points, act like
    no point at all; one equal in x only does not."""
    xy = np.array([[20.0, 20.0], [40.0, 25.0]])
    base = FakeAxes()
    labels.label(base, xy[:, 0], xy[:, 1], ["one", "two"], repulsion=0.0)
    ax = FakeAxes()
    labels.label(ax, xy[:, 0], xy[:, 1], ["one", "two"], [20.0, np.nan, np.inf, 40.0],
                 [20.0, 1.0, 3.0, 25.0], repulsion=0.0)
    assert [(t.x, t.y) for t in ax.texts] == [(t.x, t.y) for t in base.texts]
    moved = FakeAxes()
    labels.label(moved, xy[:, 0], xy[:, 1], ["one", "two"], [20.0], [21.2], repulsion=0.0)
    assert [(t.x, t.y) for t in moved.texts] != [(t.x, t.y) for t in base.texts]


@pytest.mark.filterwarnings("ignore:overflow encountered in cast")
@pytest.mark.parametrize("x_bad, y_bad", [
    ([25.0], [1e38]),                 # finite in data, beyond float32 in pixels
    ([1e38, 30.0], [25.0, -1e38]),
    ([25.0, 30.0], [3e37, -3e37]),    # finite pixels whose spread overflows float32
])
def test_background_points_without_a_usable_pixel_change_nothing(labels, x_bad, y_bad):
    """Points far outside the axes act like no point at all, whether their
    pixels overflow or not; the layout is that of the call without them."""
    xy = np.array([[20.0, 20.0], [22.0, 21.0], [40.0, 25.0]])
    scatter = np.array([[21.0, 20.5], [30.0, 22.0], [41.0, 26.0]])
    texts = ["one", "two", "three"]
    base = FakeAxes()
    labels.label(base, xy[:, 0], xy[:, 1], texts, scatter[:, 0], scatter[:, 1])
    ax = FakeAxes()
    labels.label(ax, xy[:, 0], xy[:, 1], texts, np.r_[x_bad, scatter[:, 0]],
                 np.r_[y_bad, scatter[:, 1]])
    assert [(t.x, t.y) for t in ax.texts] == [(t.x, t.y) for t in base.texts]
    assert [(x, y) for x, y, _ in ax.lines] == [(x, y) for x, y, _ in base.lines]


def test_texts_are_measured_where_the_origin_has_no_pixel(labels):
    """Where data (0, 0) has no pixel the texts are measured at the corner of
    the axes: the layout is that of the same axes without the mask."""
    xy = np.array([[20.0, 20.0], [21.0, 20.5], [40.0, 25.0]])
    runs = []
    for masked in (False, True):
        ax = FakeAxes()
        if masked:
            ax.transData = MaskedTransform(ax.transData.scale, ax.transData.offset)
            ax.transAxes = Transform(ax.bbox.bounds[2:], ax.bbox.bounds[:2])
        labels.label(ax, xy[:, 0], xy[:, 1], ["one", "two", "three"], [22.0, 30.0, -5.0],
                     [21.0, 22.0, 20.0])
        runs.append(([(t.x, t.y) for t in ax.texts], [(x, y) for x, y, _ in ax.lines]))
    assert runs[1] == runs[0]


@pytest.mark.parametrize("settings", [
    {"attraction": 1e6}, {"attraction": -1e6}, {"repulsion": 1e6}, {"padding": 0.0},
    {"padding": 1e6}, {"repulsion": 1e6, "padding": 1e6},
])
def test_settings_at_their_bounds_give_finite_labels(labels, settings):
    rng = np.random.default_rng(5)
    xy = rng.uniform(10, 50, (10, 2)) * [1, 0.75]
    scatter = rng.uniform(0, 60, (200, 2)) * [1, 0.66]
    ax = FakeAxes()
    labels.label(ax, xy[:, 0], xy[:, 1], [f"t{i}" for i in range(10)], scatter[:, 0],
                 scatter[:, 1], **settings)
    assert np.isfinite([[t.x, t.y] for t in ax.texts]).all()
    assert np.isfinite([x + y for x, y, _ in ax.lines]).all()


@pytest.mark.parametrize("call, error, message", [
    (lambda L, ax: L.label(ax, [1.0, 2.0], [1.0], ["a", "b"]), ValueError, "same length"),
    (lambda L, ax: L.label(ax, [1.0], [1.0], ["a"], [1.0, 2.0], [3.0]), ValueError, "same length"),
    (lambda L, ax: L.label(ax, [1.0], [1.0], ["a"], [1.0]), ValueError, "same length"),
    (lambda L, ax: L.label(ax, [np.nan], [1.0], ["a"]), ValueError, "finite"),
    (lambda L, ax: L.label(ax, [1.0], [np.inf], ["a"]), ValueError, "finite"),
    (lambda L, ax: L.label(ax, [1.0], [1.0], ["a"], box_padding=-1.0), ValueError, "box_padding"),
    (lambda L, ax: L.label(ax, [1.0], [1.0], ["a"], box_padding=np.nan), ValueError, "box_padding"),
    *[(lambda L, ax, kw={name: value}: L.label(ax, [1.0], [1.0], ["a"], **kw), ValueError, name)
      for name, value in [("attraction", np.nan), ("attraction", np.inf), ("attraction", -np.inf),
                          ("attraction", 1e30), ("attraction", -1e30), ("repulsion", np.nan),
                          ("repulsion", np.inf), ("repulsion", -np.inf), ("repulsion", 1e30),
                          ("padding", np.nan), ("padding", -1.0), ("padding", np.inf),
                          ("padding", 1e30)]],
    (lambda L, ax: L.label(ax, [1.0], [1.0], 3), TypeError, "len"),
    (lambda L, ax: L.label(ax, [1.0], [1.0]), TypeError,
     "label() takes at least 4 positional arguments (3 given)"),
    (lambda L, ax: L.label(ax, [1.0], [1.0], ["a"], None, None, 0.1), TypeError,
     "label() takes at most 6 positional arguments (7 given)"),
    (lambda L, ax: L.label(ax, [1.0], [1.0], ["a"], colour="r"), TypeError,
     "label() got an unexpected keyword argument 'colour'"),
    (lambda L, ax: L.label(ax, [1.0], [1.0], ["a"], ax=ax), TypeError,
     "label() got multiple values for keyword argument 'ax'"),
    (lambda L, ax: L.label(ax, [1.0], [1.0], ["a"], max_iter="9"), TypeError,
     "Argument 'max_iter' has incorrect type (expected int, got str)"),
    (lambda L, ax: L.label(ax, [1.0], [1.0], ["a"], attraction="x"), TypeError, "must be real number"),
])
def test_refused_before_drawing(labels, call, error, message):
    ax = FakeAxes()
    with pytest.raises(error) as e:
        call(labels, ax)
    assert message in str(e.value)
    assert ax.figure.canvas.draws == 0 and not ax.texts and not ax.lines


@pytest.mark.parametrize("max_iter", [-1, 2**32])
def test_max_iter_out_of_range_fails_after_measuring(labels, max_iter):
    ax = FakeAxes()
    with pytest.raises(OverflowError, match="unsigned int"):
        labels.label(ax, [1.0], [1.0], ["a"], max_iter=max_iter)
    assert ax.figure.canvas.draws == 1 and not ax.texts and not ax.lines


# SIGINT inside the kernels, in fresh interpreters (signals reach the main
# thread). The call holds the interpreter lock, which a timer thread would
# wait for: a process of its own sends the signal, as a terminal does, 0.1 s
# after the call converts max_iter, its last Python code before the kernels.
# A host that stalls the call that long in between may let the signal meet
# that code instead (its frame on the traceback): the call is made again.
@pytest.mark.parametrize("layout, kw", [
    # 1,000 labels on a 50-pixel square never come clean: the clean-up runs
    # its 6,006 cycles of 200 separation passes.
    ("np.random.default_rng(0).uniform(20, 25, (1000, 2))", dict(max_iter=50)),
    # Each box holds its own anchor and nothing pushes: every iteration has
    # a contact, so the simulation runs to max_iter.
    ("np.array([[20.0, 20.0], [40.0, 30.0]])", dict(max_iter=2**31 - 1, repulsion=0.0)),
], ids=["crowded", "endless"])
def test_sigint_inside_the_layout_kernels(level, layout, kw):
    result = run_python(f"""
        import os, traceback
        import numpy as np
        from sorvel.{level} import labels
        from test_labels import FakeAxes
        from interrupts import sender_on_byte
        xy = {layout}
        kw = {kw!r}

        class Starting:
            # max_iter: its conversion writes the byte the sender waits for.
            def __init__(self, fd):
                self.fd = fd

            def __int__(self):
                os.write(self.fd, b"x")
                return kw["max_iter"]

        def attempt():
            ax = FakeAxes()
            go_w, sender = sender_on_byte()
            try:
                labels.label(ax, xy[:, 0], xy[:, 1], [f"t{{i}}" for i in range(len(xy))],
                             **dict(kw, max_iter=Starting(go_w)))
                names = ["finished"]
            except KeyboardInterrupt as error:
                names = [f.name for f in traceback.extract_tb(error.__traceback__)]
            os.close(go_w)  # a sender that got no byte ends without a signal
            sender.wait()
            return names, ax

        for _ in range(20):
            names, ax = attempt()
            # Raised by the call itself, not by the Python code it calls.
            if names == ["attempt", labels.__name__ + ".label"]:
                break
        print("interrupted", names == ["attempt", labels.__name__ + ".label"])
        print("drawn", len(ax.texts), len(ax.lines))
    """)
    assert result.stdout.split() == ["interrupted", "True", "drawn", "0", "0"], result.stderr


def test_no_labels_draw_nothing(labels):
    ax = FakeAxes()
    assert labels.label(ax, [], [], []) is None
    assert ax.figure.canvas.draws == 0 and not ax.texts and not ax.lines


def test_degenerate_axes_stay_finite(labels):
    """Axes of zero height: the squared-distance floor stays positive, so the
    layout stays finite."""
    ax = FakeAxes(bounds=(100.0, 100.0, 600.0, 0.0))
    labels.label(ax, [1.0, 1.0], [1.0, 1.0], ["a", "b"])
    assert np.isfinite([[t.x, t.y] for t in ax.texts]).all()


def test_non_ndarray_transform_result(labels):
    ax = FakeAxes()
    ax.transData.transform = lambda xy: [[0.0, 0.0]]
    with pytest.raises(TypeError, match="Cannot convert list to numpy.ndarray"):
        labels.label(ax, [1.0], [1.0], ["a"])


@pytest.mark.parametrize("bounds, message", [
    ((1.0, 2.0, 3.0), "need more than 3 values to unpack"),
    ((1.0, 2.0, 3.0, 4.0, 5.0), "too many values to unpack (expected 4)"),
])
def test_axes_bounds_must_have_four_items(labels, bounds, message):
    ax = FakeAxes()
    ax.bbox.bounds = bounds
    with pytest.raises(ValueError) as e:
        labels.label(ax, [1.0], [1.0], ["a"])
    assert str(e.value) == message


# ---------------------------------------------------------------------------
# Pixel arrays that stay in other hands while the call reads them.

class KeptTransform(Transform):
    """A data transform that hands out float32 arrays it keeps, one per shape,
    as a transform may: the call takes them as they are, and whoever holds
    them may write them afterwards."""

    def __init__(self, scale, offset):
        super().__init__(scale, offset)
        self.kept = {}

    def transform(self, xy):
        out = super().transform(xy).astype(np.float32)
        kept = self.kept.setdefault(out.shape, np.empty_like(out))
        np.copyto(kept, out)
        return kept

    def inverted(self):
        return Transform(1 / self.scale, -self.offset / self.scale)


def kept_layout(m=4000, n=6, seed=7):
    rng = np.random.default_rng(seed)
    xy = rng.uniform(10, 50, (n, 2)) * [1, 0.75]
    scatter = rng.uniform(0, 60, (m, 2)) * [1, 0.66]
    texts = [f"label{i}" for i in range(n)]
    return xy, texts, scatter


def kept_axes():
    ax = FakeAxes()
    ax.transData = KeptTransform(ax.transData.scale, ax.transData.offset)
    return ax


def drawn(ax):
    return [(t.x, t.y) for t in ax.texts], [(x, y) for x, y, _ in ax.lines]


@pytest.mark.parametrize("variant", range(4))
def test_scatter_pixels_rewritten_while_they_are_ordered(labels, monkeypatch, variant):
    """The scatter's pixels rewritten (NaN, infinities, reversed rows) by their
    owner while np.argsort orders them: the call keeps the pixels it read, so
    the layout is that of the untouched call."""
    xy, texts, scatter = kept_layout()
    args = (xy[:, 0], xy[:, 1], texts, scatter[:, 0], scatter[:, 1])
    base = kept_axes()
    labels.label(base, *args, max_iter=50)
    ax = kept_axes()
    argsort = np.argsort

    def rewriting_argsort(a, *rest, **kw):
        pixels = ax.transData.kept[(len(scatter), 2)]
        np.copyto(pixels, bad_contents(pixels)[variant])
        return argsort(a, *rest, **kw)
    monkeypatch.setattr(np, "argsort", rewriting_argsort)
    labels.label(ax, *args, max_iter=50)
    assert drawn(ax) == drawn(base)


# What np.argsort gives instead of the order of the scatter's x column.
WRONG_ORDERS = {
    "past the end": lambda o: np.r_[o[:-1], len(o)],
    "negative": lambda o: np.r_[-1, o[1:]],
    "short": lambda o: o[:-1],
    "long": lambda o: np.r_[o, o[:1]],
    "two-dimensional": lambda o: o.reshape(1, -1),
    "descending": lambda o: o[::-1],
}


@pytest.mark.parametrize("wrong", list(WRONG_ORDERS))
def test_an_order_that_does_not_sort_the_scatter_is_refused(labels, monkeypatch, wrong):
    """The kernels reach the scatter by bisection on x: an order that would
    leave it unsorted, or name rows it has not, ends the call before the layout."""
    xy, texts, scatter = kept_layout(m=300)
    argsort = np.argsort
    monkeypatch.setattr(np, "argsort", lambda a, *r, **kw: WRONG_ORDERS[wrong](argsort(a, *r, **kw)))
    ax = FakeAxes()
    with pytest.raises(ValueError, match="^np.argsort did not order the scatter points by x$"):
        labels.label(ax, xy[:, 0], xy[:, 1], texts, scatter[:, 0], scatter[:, 1])
    assert not ax.texts and not ax.lines


def test_function_attributes(labels):
    f = labels.label
    assert f.__defaults__ == (None, None)
    assert f.__kwdefaults__ == {"attraction": 0.05, "repulsion": 1e-6, "max_iter": 4000, "seed": 0,
                                "padding": 4.0, "box_padding": 4.0, "fontsize": 10.0,
                                "linewidth": 0.6, "linecolor": "0.45"}
    assert f.__annotations__["return"] == "None" and f.__annotations__["seed"] == "int"
    assert "box_padding" in f.__doc__ and labels.__doc__
    assert [k for k in vars(labels) if not k.startswith("__")] == ["np", "label"]


# ---------------------------------------------------------------------------
# Real matplotlib figures.

@pytest.fixture
def pyplot():
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    yield plt
    plt.close("all")


def real_layout(plt, labels, xy, texts, scatter, **kw):
    fig, ax = plt.subplots(figsize=(6, 5), dpi=100)
    ax.scatter(scatter[:, 0], scatter[:, 1], s=3)
    limits = (ax.get_xlim(), ax.get_ylim())
    before = len(ax.texts), len(ax.lines)
    labels.label(ax, xy[:, 0], xy[:, 1], texts, scatter[:, 0], scatter[:, 1], **kw)
    assert (ax.get_xlim(), ax.get_ylim()) == limits
    assert (len(ax.texts), len(ax.lines)) == (before[0] + len(texts), before[1] + len(texts))
    fig.canvas.draw()
    renderer = fig.canvas.get_renderer()
    rects = np.array([t.get_window_extent(renderer).extents for t in ax.texts])
    lines = [ax.transData.transform(np.c_[l.get_xdata(), l.get_ydata()]) for l in ax.lines]
    return ax, rects, lines


def test_real_figure_layout(labels, pyplot):
    rng = np.random.default_rng(11)
    centers = rng.uniform(-5, 5, (8, 2))
    scatter = np.concatenate([c + 0.4 * rng.standard_normal((400, 2)) for c in centers])
    texts = [f"cluster {i}" for i in range(8)]
    ax, rects, lines = real_layout(pyplot, labels, centers, texts, scatter)
    x0, y0, w, h = ax.bbox.bounds
    for a, b in itertools.combinations(range(len(rects)), 2):
        assert not overlap(rects[a], rects[b])
        assert not crosses(lines[a][0], lines[a][1], lines[b][0], lines[b][1])
    assert (rects[:, 0] >= x0 - 0.5).all() and (rects[:, 2] <= x0 + w + 0.5).all()
    assert (rects[:, 1] >= y0 - 0.5).all() and (rects[:, 3] <= y0 + h + 0.5).all()
    # Each leader line starts at its anchor and ends on its text's rectangle.
    anchors = ax.transData.transform(centers)
    for line, p, rect in zip(lines, anchors, rects):
        np.testing.assert_allclose(line[0], p, atol=1e-6)
        np.testing.assert_allclose(line[1], nearest_on_rect(p, rect), atol=1.0)
    # The same call on a fresh figure gives the same artists.
    _, rects2, lines2 = real_layout(pyplot, labels, centers, texts, scatter)
    np.testing.assert_array_equal(rects, rects2)
    for l1, l2 in zip(lines, lines2):
        np.testing.assert_array_equal(l1, l2)


@pytest.mark.filterwarnings("ignore:overflow encountered in cast")
@pytest.mark.parametrize("scales, x_bad, y_bad", [
    ({}, [1.5, 2.5], [1e37, -1e37]),
    ({"xscale": "log"}, [-1.0, 2.5], [1.5, 2.5]),
    ({"yscale": "log"}, [1.5, 2.5], [2.5, -1.0]),
])
@pytest.mark.parametrize("x_kept, y_kept", [([2.2], [1.9]), ([], [])])
def test_real_background_points_without_finite_pixels_are_dropped(labels, pyplot, scales, x_bad,
                                                                   y_bad, x_kept, y_kept):
    """Points finite in data but not in pixels (beyond float32, or masked by a
    log scale) act like no point at all."""
    def run(xs, ys):
        fig, ax = pyplot.subplots(figsize=(5, 4), dpi=100)
        ax.scatter([1, 2, 3], [1, 2, 3])
        for axis, scale in scales.items():
            getattr(ax, "set_" + axis)(scale, nonpositive="mask")
        labels.label(ax, [1.0, 2.0, 3.0], [1.0, 2.0, 3.0], ["a", "b", "c"], xs, ys)
        return ([t.get_position() for t in ax.texts],
                [line.get_xydata().tolist() for line in ax.lines])
    assert run(x_bad + x_kept, y_bad + y_kept) == run(x_kept, y_kept)


@pytest.mark.parametrize("scales", [{"xscale": "log"}, {"yscale": "log"},
                                    {"xscale": "log", "yscale": "log"}])
def test_labels_on_masked_log_axes_are_measured(labels, pyplot, scales):
    """Data (0, 0) has no pixel on these axes: the labels are still measured,
    so each text keeps clear of its anchor and of the other texts and its
    leader line runs from the anchor to the text's edge."""
    rng = np.random.default_rng(2)
    xy = 10 ** rng.uniform(0, 3, (6, 2))
    fig, ax = pyplot.subplots(figsize=(6, 5), dpi=100)
    ax.scatter(xy[:, 0], xy[:, 1])
    for axis, scale in scales.items():
        getattr(ax, "set_" + axis)(scale, nonpositive="mask")
    labels.label(ax, xy[:, 0], xy[:, 1], [f"label {i}" for i in range(6)])
    fig.canvas.draw()
    renderer = fig.canvas.get_renderer()
    rects = np.array([t.get_window_extent(renderer).extents for t in ax.texts])
    anchors = ax.transData.transform(xy)
    for a, b in itertools.combinations(range(len(rects)), 2):
        assert not overlap(rects[a], rects[b])
    for line, p, rect in zip(ax.lines, anchors, rects):
        assert not (rect[0] < p[0] < rect[2] and rect[1] < p[1] < rect[3])
        ends = ax.transData.transform(line.get_xydata())
        np.testing.assert_allclose(ends[0], p, atol=1e-6)
        np.testing.assert_allclose(ends[1], nearest_on_rect(p, rect), atol=1.0)
        assert np.hypot(*(ends[1] - ends[0])) > 1.0


@pytest.mark.filterwarnings("ignore:overflow encountered in cast")
@pytest.mark.parametrize("x, y, max_iter", [
    ([1.0, -2.0, 3.0], [1.0, 2.0, 3.0], 4000),    # masked by the log scale
    ([1.0, 2.0, 1e37], [1.0, 2.0, 3.0], 4000),    # beyond float32 in pixels
    ([1.0, 2.0, 1e37], [1.0, 2.0, 3.0], 0),
])
def test_anchors_without_finite_pixels_leave_the_others_placed(labels, pyplot, x, y, max_iter):
    fig, ax = pyplot.subplots(figsize=(5, 4), dpi=100)
    ax.scatter([1, 2, 3], [1, 2, 3])
    if min(x) < 0:
        ax.set_xscale("log", nonpositive="mask")
    labels.label(ax, x, y, ["a", "b", "c"], [1.5, 2.5], [1.5, 2.5], max_iter=max_iter)
    assert len(ax.texts) == 3 and len(ax.lines) == 3
    fig.canvas.draw()
    renderer = fig.canvas.get_renderer()
    anchors = ax.transData.transform(np.c_[x, y])
    placed = [i for i in range(3) if np.isfinite(anchors[i]).all() and abs(anchors[i]).max() < 1e6]
    assert len(placed) == 2
    for i in placed:
        rect, p = ax.texts[i].get_window_extent(renderer).extents, anchors[i]
        assert np.isfinite(rect).all()
        assert not (rect[0] < p[0] < rect[2] and rect[1] < p[1] < rect[3])


# ---------------------------------------------------------------------------
# Layouts compared bit for bit with outputs saved from a build known to be
# right (labels_reference.npz): any change to either kernel's visiting order,
# tie rules or float summation order shows up as a changed position. The
# layouts come from numpy's legacy RandomState, whose stream is frozen, by
# arithmetic alone (`spread`), and every value on their path rounds exactly
# (the fake axes' transforms are sums, products and square roots), so they
# hold on any CPU whatever numpy's dispatch or the C library's variant of a
# function picks. The one thing numpy decides is the order among equal x
# that its default argsort gives, which changes with its sorting kernels:
# the comparison takes a stable argsort in its place (`stable_argsort`).

REFERENCE = pathlib.Path(__file__).with_name("labels_reference.npz")


class SqrtTransform(Transform):
    """A square-root x axis (a power scale); x <= 0 has no pixel."""

    def transform(self, xy):
        xy = np.asarray(xy, float)
        with np.errstate(invalid="ignore"):
            sx = np.where(xy[..., 0] > 0, np.sqrt(np.abs(xy[..., 0])), np.nan)
        return np.stack([sx, xy[..., 1]], -1) * self.scale + self.offset

    def inverted(self):
        fwd = self

        class Inverse:
            def transform(self, xy):
                xy = np.asarray(xy, float)
                d = (xy - fwd.offset) / fwd.scale
                return np.stack([d[..., 0] * d[..., 0], d[..., 1]], -1)
        return Inverse()


@contextlib.contextmanager
def stable_argsort():
    """np.argsort, as the layout calls it, ordering equal values by index."""
    argsort = np.argsort
    np.argsort = lambda a: argsort(a, kind="stable")
    try:
        yield
    finally:
        np.argsort = argsort


def spread(rng, scale, shape):
    """Bell-shaped offsets of standard deviation `scale`: a sum of four
    uniforms, centred (RandomState's normal draws through the C library's
    log, whose rounding may differ with the CPU)."""
    u = rng.uniform(size=(4,) + shape)
    return (((u[0] + u[1]) + u[2]) + u[3] - 2.0) * (scale * np.sqrt(3.0))


def reference_layouts():
    """(name, axes, label arguments, keywords) of the compared layouts."""
    cases = [  # n, m, clusters, text lengths, box_padding, max_iter, extra
        (5, 0, 1, (1, 6), 4.0, 4000, ""), (12, 300, 3, (3, 10), 4.0, 4000, ""),
        (30, 2_000, 4, (4, 12), 4.0, 4000, ""), (30, 0, 2, (0, 3), 0.0, 4000, "tiny"),
        (20, 1_000, 2, (40, 90), 4.0, 4000, "huge"), (40, 5_000, 5, (5, 14), 4.0, 300, "dup"),
        (60, 10_000, 6, (6, 14), 4.0, 4000, ""), (60, 3_000, 1, (3, 8), 2.0, 50, "dup"),
        (80, 0, 8, (4, 12), 4.0, 0, ""), (25, 2_000, 3, (3, 9), 4.0, 4000, "sqrt"),
        (50, 20_000, 10, (6, 13), 4.0, 4000, ""), (120, 5_000, 12, (5, 13), 4.0, 1000, ""),
        (200, 20_000, 20, (6, 13), 4.0, 4000, ""), (300, 100_000, 30, (6, 13), 4.0, 4000, ""),
        (10, 50, 1, (2, 5), 20.0, 4000, "dup"), (150, 0, 3, (1, 4), 1.0, 200, "tiny"),
    ]
    out = []
    for k, (n, m, nc, (lo, hi), box_padding, max_iter, extra) in enumerate(cases):
        rng = np.random.RandomState(1000 + k)
        centres = rng.uniform(5, 55, (nc, 2)) * [1, 0.66]
        xy = centres[rng.randint(0, nc, n)] + spread(rng, 3, (n, 2))
        if extra == "dup":  # some anchors coincide
            xy[n // 2:] = xy[: n - n // 2]
        scatter = centres[rng.randint(0, nc, m)] + spread(rng, 4, (m, 2))
        if extra == "dup" and m:
            scatter[: m // 4] = scatter[m // 4: 2 * (m // 4)]
            scatter[-1] = xy[0]
        texts = ["x" * int(rng.randint(lo, hi + 1)) for _ in range(n)]
        ax = FakeAxes()
        if extra == "sqrt":
            xy[:, 0] = np.square(xy[:, 0] / 2)
            scatter[:, 0] = np.square(scatter[:, 0] / 2)
            scatter[:5, 0] = -1.0  # no pixel
            ax.transData = SqrtTransform((20.0, 10.0), ax.bbox.bounds[:2])
            ax.transAxes = Transform(ax.bbox.bounds[2:], ax.bbox.bounds[:2])
        kw = {"box_padding": box_padding, "max_iter": max_iter, "seed": k}
        args = (xy[:, 0], xy[:, 1], texts) + ((scatter[:, 0], scatter[:, 1]) if m else ())
        out.append((f"{n} labels, {m} points, {extra or 'plain'}", ax, args, kw))
    return out


def placed(labels, ax, args, kw):
    labels.label(ax, *args, **kw)
    texts = np.array([(t.x, t.y) for t in ax.texts], float).reshape(-1, 2)
    ends = np.array([(xs[1], ys[1]) for xs, ys, _ in ax.lines], float).reshape(-1, 2)
    return np.c_[texts, ends]


def _reference_cases():
    """Every case's index; under the sanitizers the largest (200 and 300 labels
    among 20,000 and 100,000 points, minutes there) are left to the release
    pass, which compares them on every level: the smaller ones take the same
    paths through the placement."""
    return [pytest.param(k, marks=pytest.mark.skipif(SANITIZED and len(args[2]) >= 200,
                                                     reason="the largest layouts run in the release pass"))
            for k, (_, _, args, _) in enumerate(reference_layouts())]


@pytest.mark.recorded
@pytest.mark.parametrize("case", _reference_cases())
def test_layout_matches_reference_bit_for_bit(labels, case):
    name, ax, args, kw = reference_layouts()[case]
    with np.load(REFERENCE) as saved:
        want = saved[f"case{case}"]
    with stable_argsort():
        got = placed(labels, ax, args, kw)
    assert got.shape == want.shape, name
    assert got.tobytes() == want.tobytes(), (name, np.flatnonzero((got != want).any(axis=1)))


if __name__ == "__main__":
    # Writes the reference outputs: PYTHONPATH=<package of the reference
    # build> python3 tests/test_labels.py
    import importlib
    module = importlib.import_module("sorvel.x86_64_v4.labels")
    saved = {}
    for k, (name, ax, args, kw) in enumerate(reference_layouts()):
        with stable_argsort():
            saved[f"case{k}"] = placed(module, ax, args, kw)
        print(name, saved[f"case{k}"].shape, flush=True)
    np.savez_compressed(REFERENCE, **saved)
