"""PNG charts of the odds (matplotlib without a display)."""
import os

import numpy as np


def _pyplot():
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    return plt


def _derived(path, suffix):
    root, ext = os.path.splitext(path)
    return f"{root}-{suffix}{ext or '.png'}"


def units_chart(path, cell, title):
    """Win chance against base unit: the live plan exactly, the estimators' model with the
    band a 10000-session estimate falls in, and the share of noisy picks."""
    plt = _pyplot()
    rows = cell["rows"]
    x = np.arange(len(rows))
    live = [100 * r["plan"].won for r in rows]
    est = [100 * r["estimator"] for r in rows]
    lo = [100 * r["estimator"] - 196 * np.sqrt(r["estimator"] * (1 - r["estimator"]) / 1e4)
          for r in rows]
    hi = [2 * e - low for e, low in zip(est, lo)]
    fig, ax = plt.subplots(figsize=(7, 4.2), dpi=110)
    ax.fill_between(x, lo, hi, color="tab:orange", alpha=0.25,
                    label="95 % band of a 10000-session estimate")
    ax.plot(x, est, "o--", color="tab:orange", label="estimators' model (exact)")
    sampled = any(r["plan"].method != "exact" for r in rows)
    ax.plot(x, live, "o-", color="tab:blue",
            label="live plan (exact; bar: back-test's 95 % interval)" if sampled
            else "live plan (exact)")
    for r, xi, yi in zip(rows, x, live):
        if r["plan"].method != "exact":
            ax.errorbar([xi], [yi], yerr=[100 * r["plan"].margin], color="tab:blue", capsize=4)
    ax.set_xticks(x, [str(r["base_unit"]) for r in rows])
    ax.set_xlabel("base unit")
    ax.set_ylabel("chance of reaching the goal (%)")
    ax.set_title(title)
    ax.grid(alpha=0.3)
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)
    return path


def heat_map(path, cells, goals, max_losses, title):
    """Best live-plan win chance over goal x max loss, the best unit written in each cell."""
    plt = _pyplot()
    grid = np.zeros((len(goals), len(max_losses)))
    labels = {}
    for c in cells:
        i, j = goals.index(c["goal"]), max_losses.index(c["max_loss"])
        grid[i, j] = 100 * c["best_won"]
        labels[i, j] = "/".join(str(u) for u in c["best_units"])
    fig, ax = plt.subplots(figsize=(1.2 * len(max_losses) + 3, 0.8 * len(goals) + 2), dpi=110)
    im = ax.imshow(grid, origin="lower", cmap="viridis", aspect="auto")
    for (i, j), text in labels.items():
        ax.text(j, i, f"{grid[i, j]:.1f}%\nu={text}", ha="center", va="center", fontsize=7,
                color="white" if grid[i, j] < grid.max() * 0.6 else "black")
    ax.set_xticks(range(len(max_losses)), [str(m) for m in max_losses])
    ax.set_yticks(range(len(goals)), [str(g) for g in goals])
    ax.set_xlabel("max loss")
    ax.set_ylabel("goal")
    ax.set_title(title)
    fig.colorbar(im, ax=ax, label="best live-plan chance (%)")
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)
    return path


def distribution_chart(path, title, balance, length_pmf, final_values, final_probs,
                       exact=True, lengths=None):
    """Session length and final balance: the chain's exact distributions, or the
    shares of a back-test's sessions (at `lengths`; default 0, 1, ...)."""
    plt = _pyplot()
    fig, (a1, a2) = plt.subplots(1, 2, figsize=(9, 3.8), dpi=110)
    if lengths is None:
        lengths = np.arange(len(length_pmf))
    a1.bar(lengths, length_pmf, width=1.0, color="tab:blue")
    a1.set_xlabel("session length (results read)")
    a1.set_ylabel("chance" if exact else "share of sessions")
    final_values = np.asarray(final_values, dtype=float)
    if len(final_values) > 1:
        width = 0.8 * float(np.min(np.diff(final_values)))
    else:
        width = 1.0
    a2.bar(final_values, final_probs, width=width, color="tab:green")
    a2.axvline(float(balance), color="grey", lw=0.8)
    a2.set_xlabel("final balance")
    a2.set_ylabel("chance" if exact else "share of sessions")
    fig.suptitle(title + (" (exact)" if exact else " (back-test)"))
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)
    return path


def backtest_distribution_chart(path, bt, title):
    values, counts = bt.histograms["final_balance"]
    lengths, length_counts = bt.histograms["length"]
    return distribution_chart(path, title, bt.setting.balance, length_counts / bt.sessions,
                              values, counts / bt.sessions, exact=False, lengths=lengths)
