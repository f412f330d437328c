"""PNG charts of the odds (matplotlib without a display).

Each chart is drawn into `out`, a path or a binary file the caller opened
(the command line writes beside the target and swaps the file in when it is
complete, so an interrupted run leaves an older chart whole).
"""
import numpy as np


def _pyplot():
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    return plt


def _save(fig, out):
    fig.savefig(out, format="png")
    return out


def unit_label(row):
    """A category of the units chart: the unit asked for, and the unit played where they differ."""
    if row["unit"] == row["base_unit"]:
        return str(row["base_unit"])
    return f"{row['base_unit']}\nplays {row['unit']}"


def units_chart(out, cell, title):
    """Win chance against base unit: the live plan exactly, the estimators' model with the
    band a 10000-session estimate falls in. The units are evenly spaced
    categories in the order given, each named with the unit the plug-in plays."""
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
    ax.set_xticks(x, [unit_label(r) for r in rows])
    ax.set_xlabel("base unit asked for (and the unit played)")
    ax.set_ylabel("chance of reaching the goal (%)")
    ax.set_title(title)
    ax.grid(alpha=0.3)
    ax.legend(fontsize=8)
    fig.tight_layout()
    _save(fig, out)
    plt.close(fig)
    return out


def heat_map(out, cells, goals, max_losses, title):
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
    _save(fig, out)
    plt.close(fig)
    return out


def distribution_chart(out, title, balance, length_pmf, final_values, final_probs,
                       exact=True, lengths=None, length_exact=None):
    """Session length and final balance: the chain's exact distributions, or the
    shares of a back-test's sessions (at `lengths`; default 0, 1, ...);
    `length_exact=False` with exact final balances: the lengths alone are a
    back-test's."""
    if length_exact is None:
        length_exact = exact
    plt = _pyplot()
    fig, (a1, a2) = plt.subplots(1, 2, figsize=(9, 3.8), dpi=110)
    if lengths is None:
        lengths = np.arange(len(length_pmf))
    a1.bar(lengths, length_pmf, width=1.0, color="tab:blue")
    a1.set_xlabel("session length (results read)")
    a1.set_ylabel("chance" if length_exact else "share of sessions")
    if exact and not length_exact:
        a1.set_title("back-test", fontsize=9)
    final_values = np.asarray(final_values, dtype=float)
    if len(final_values) > 1:
        width = 0.8 * float(np.min(np.diff(final_values)))
    else:
        width = 1.0
    a2.bar(final_values, final_probs, width=width, color="tab:green")
    a2.axvline(float(balance), color="grey", lw=0.8, label=f"initial balance {balance}")
    a2.legend(fontsize=8, loc="best")
    a2.set_xlabel("final balance")
    a2.set_ylabel("chance" if exact else "share of sessions")
    if exact and not length_exact:
        a2.set_title("exact", fontsize=9)
        fig.suptitle(title + " (final balance exact, length by back-test)")
    else:
        fig.suptitle(title + (" (exact)" if exact else " (back-test)"))
    fig.tight_layout()
    _save(fig, out)
    plt.close(fig)
    return out


def backtest_distribution_chart(out, bt, title):
    values, counts = bt.histograms["final_balance"]
    lengths, length_counts = bt.histograms["length"]
    return distribution_chart(out, title, bt.setting.balance, length_counts / bt.sessions,
                              values, counts / bt.sessions, exact=False, lengths=lengths)
