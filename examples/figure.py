"""The example's figure: UMAP and PaCMAP layouts by cluster, with a label per
cluster (of those asked for) placed by sorvel's labels module, and UMAP by
batch. Names from the file are drawn as written, less their control
characters, never as mathtext."""
import numpy as np


def palette(count, small="tab10"):
    """`count` distinct colours: a qualitative map while it has enough
    (`small`, tab20, then tab20, tab20b and tab20c together), beyond that a
    hue wheel at three lightnesses, no colour used twice."""
    import matplotlib
    import matplotlib.colors as mc
    maps = [[small], ["tab20"], ["tab20", "tab20b", "tab20c"]]
    for names in maps:
        colours = [c for name in names for c in matplotlib.colormaps[name].colors]
        if count <= len(colours):
            return np.array([mc.to_rgba(c) for c in colours[:count]])
    hues = (np.arange(count) * 0.618033988749895) % 1.0
    value = np.array([0.95, 0.75, 0.55])[np.arange(count) % 3]
    return np.column_stack([mc.hsv_to_rgb(np.column_stack([hues, np.full(count, 0.75), value])),
                            np.ones(count)])


def literal(name):
    """A name from the file as matplotlib draws it literally: without the
    characters a refusal escapes (controls, bidirectional controls), which no
    font draws and whose missing glyphs matplotlib warns of, and with its
    dollar signs escaped: a pair would start mathtext, which a name like
    '$\\foo{$' makes fail."""
    return "".join(c for c in str(name) if c.isprintable()).replace("$", r"\$")


def figure(labels, umap, pacmap, clusters, C, batch, batch_names, middle, png, seed, labelled=None):
    """The three panels saved as `png`; `labelled` the clusters labelled (default
    all): placing labels grows with the cube of their number."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    labelled = range(C) if labelled is None else labelled
    rng = np.random.default_rng(seed)
    order = rng.permutation(len(clusters))          # no cluster drawn wholly on top
    colours = palette(C)[clusters[order]]
    fig, axes = plt.subplots(1, 3, figsize=(16.5, 6.0), dpi=100, layout="constrained")
    size = max(0.3, min(6.0, 20000 / len(clusters)))
    panels = ((axes[0], umap, "UMAP, Leiden clusters"), (axes[2], pacmap, "PaCMAP, Leiden clusters"))
    for ax, xy, title in panels:
        if xy is None:
            ax.set_title(title.split(",")[0] + " (skipped on these data)")
            continue
        ax.scatter(xy[order, 0], xy[order, 1], c=colours, s=size, linewidths=0, rasterized=True)
        ax.set_title(title)
        centres = np.array([np.median(xy[clusters == c], axis=0) for c in labelled])
        sample = order[:4000]
        labels.label(ax, centres[:, 0].astype(float), centres[:, 1].astype(float),
                     [str(c) for c in labelled], xy[sample, 0].astype(float), xy[sample, 1].astype(float),
                     fontsize=9.0)
    B = len(batch_names)
    bc = palette(B, small="Set2" if B <= 8 else "tab10")
    ax = axes[1]
    ax.scatter(umap[order, 0], umap[order, 1], c=bc[batch[order]], s=size, linewidths=0, rasterized=True)
    ax.set_title(middle)
    if B > 1:
        # The legend below the panel, clear of the points. Its labels are
        # passed, not found on the artists: there a name starting with "_"
        # would be left out.
        shown = B if B <= 40 else 39
        handles = [ax.scatter([], [], color=bc[b], s=20) for b in range(shown)]
        names = [literal(batch_names[b]) for b in range(shown)]
        if shown < B:
            handles.append(ax.scatter([], [], color="none", s=20))
            names.append(f"and {B - shown} more")
        ax.legend(handles, names, loc="upper center", bbox_to_anchor=(0.5, -0.01), frameon=False, fontsize=8,
                  markerscale=1.5, ncol=min(5, B), columnspacing=1.0, handletextpad=0.2)
    for ax in axes:
        ax.set_xticks([])
        ax.set_yticks([])
    fig.savefig(png)
    plt.close(fig)
