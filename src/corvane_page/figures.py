"""The page's charts (plotly figures), drawn from a result: linear axes or
log axes with clean labelled ticks, chances in percent, and the digits a
hover shows beyond the page's two."""
import math

import plotly.graph_objects as go

from .words import OUTCOME_KEYS, amount

MARGIN = dict(l=56, r=16, t=36, b=44)
# The legend under the plot, never over its lines nor under the chart's toolbar.
LEGEND = dict(orientation="h", x=0, y=-0.18, xanchor="left", yanchor="top")
# A chart with a legend keeps room for it under the axis.
LEGEND_MARGIN = dict(MARGIN, b=120)
CHANCE_TICKS = [0, 20, 40, 60, 80, 100]
# A map cell's hover lists its best units, this many.
HOVER_UNITS = 8


def _layout(fig, **kw):
    settings = dict(template="plotly_white", margin=MARGIN, legend=LEGEND,
                    hoverlabel=dict(align="left"))
    settings.update(kw)
    fig.update_layout(**settings)
    return fig


def chance_axis(title="chance of Won (%)", **kw):
    """A chance axis: 0 to 100 % with its own ticks."""
    return dict(title=title, range=[0, 100], tickmode="array", tickvals=CHANCE_TICKS,
                ticktext=[f"{v} %" for v in CHANCE_TICKS], **kw)


def log_ticks(low, high):
    """Clean ticks for a log axis from `low` to `high`: 1, 2, 5 of each decade,
    labelled as a player types amounts."""
    vals = []
    k = math.floor(math.log10(low)) - 1
    while 10.0 ** k <= high * 1.0001:
        for n in (1, 2, 5):
            v = round(n * 10.0 ** k, 10)
            if low / 1.0001 <= v <= high * 1.0001:
                vals.append(v)
        k += 1
    if len(vals) < 2:
        vals = sorted({low, high})
    return dict(tickmode="array", tickvals=vals, ticktext=[amount(v) for v in vals])


def bars(x, p, xlabel, hover, back_test):
    fig = go.Figure(go.Bar(x=x, y=[100 * v for v in p],
                           hovertemplate=hover + "<extra></extra>"))
    title = f"{xlabel} (back-test)" if back_test else xlabel
    return _layout(fig, xaxis=dict(title=title), yaxis=dict(title="chance (%)"), bargap=0,
                   showlegend=False)


def _by_back_test(r, group):
    """Whether the distribution drawn (`group`: "length" or "final_balance") is a
    back-test's."""
    return r["method"] != "exact" or r.get("methods", {}).get(group) != "exact"


def length_figure(r):
    return bars(r["length"]["x"], r["length"]["p"], "session length (spins)",
                "%{x} spins: %{y:.4f} %", _by_back_test(r, "length"))


def final_figure(r):
    return bars(r["final"]["x"], r["final"]["p"], "final balance",
                "balance %{x}: %{y:.4f} %", _by_back_test(r, "final_balance"))


def units_figure(res):
    rows = res["rows"]
    s = res["setting"]
    best = res["best"]
    fig = go.Figure()
    plan = [r for r in rows if r["plan"] is not None]
    fig.add_trace(go.Scatter(
        x=[r["base_unit"] for r in plan], y=[100 * r["plan"] for r in plan],
        mode="lines+markers", name="the plan played (exact)",
        customdata=[amount(r["unit"]) for r in plan],
        hovertemplate="unit %{x} (plays %{customdata}): %{y:.4f} %<extra>plan</extra>"))
    model = [r for r in rows if r["estimator"] is not None]
    fig.add_trace(go.Scatter(
        x=[r["base_unit"] for r in model], y=[100 * r["estimator"] for r in model],
        mode="lines+markers", name="the host's model (exact)",
        hovertemplate="unit %{x}: %{y:.4f} %<extra>host's model</extra>"))
    fig.add_trace(go.Scatter(
        x=[best["unit"]], y=[100 * best["won"]], mode="markers", name="best unit",
        marker=dict(symbol="star", size=14, color="#2e7d32"),
        hovertemplate="best unit %{x}: %{y:.4f} %<extra></extra>"))
    asked = [r for r in plan if r["base_unit"] == s["base_unit"]]
    if asked:
        fig.add_trace(go.Scatter(
            x=[s["base_unit"]], y=[100 * asked[0]["plan"]], mode="markers",
            name="the unit asked for", marker=dict(symbol="circle-open", size=14,
                                                   color="#c62828", line=dict(width=2)),
            hovertemplate="unit asked for %{x}: %{y:.4f} %<extra></extra>"))
    units = [r["base_unit"] for r in rows]
    return _layout(fig, xaxis=dict(title="base unit", type="log",
                                   **log_ticks(min(units), max(units))),
                   yaxis=chance_axis(), margin=LEGEND_MARGIN)


def map_figure(res):
    goals, losses = res["goals"], res["losses"]
    by = {(c["goal"], c["max_loss"]): c for c in res["cells"]}
    z, text, hover = [], [], []
    for g in goals:
        zr, tr, hr = [], [], []
        for ml in losses:
            c = by[(g, ml)]
            zr.append(100 * c["best_won"])
            tr.append(f"{amount(c['best_unit'])}<br>{100 * c['best_won']:.2f} %")
            solved = sorted(((w, u) for u, w in zip(c["units"], c["won"]) if w is not None),
                            key=lambda wu: (-wu[0], wu[1]))
            lines = [f"goal {amount(g)}, max loss {amount(ml)}: best unit "
                     f"{amount(c['best_unit'])}", f"the best {min(HOVER_UNITS, len(solved))} "
                     f"of {len(c['units'])} units:"] + [
                f"unit {amount(u)}: {100 * w:.4f} %" for w, u in solved[:HOVER_UNITS]]
            if not c["exact"]:
                lines.append("(only the units solved exactly in time)")
            hr.append("<br>".join(lines))
        z.append(zr), text.append(tr), hover.append(hr)
    fig = go.Figure(go.Heatmap(
        z=z, x=[amount(v) for v in losses], y=[amount(v) for v in goals], text=text,
        texttemplate="%{text}", customdata=hover, colorscale="Viridis", zmin=0, zmax=100,
        colorbar=dict(title="Won %", thickness=12, tickvals=CHANCE_TICKS),
        hovertemplate="%{customdata}<extra></extra>"))
    return _layout(fig, xaxis=dict(title="max loss", type="category"),
                   yaxis=dict(title="goal", type="category"))


def batch_figure(res):
    """The batch's outcome shares with their 95 % intervals beside the exact chances."""
    n, plan = res["sessions"], res["plan"]
    names = batch_names(res)
    shares = [100 * res["shares"][k] for k in names]
    lows = [100 * res["intervals"][k][0] for k in names]
    highs = [100 * res["intervals"][k][1] for k in names]
    fig = go.Figure()
    fig.add_trace(go.Bar(
        x=names, y=shares, name=f"{n} sessions on the simulated table",
        error_y=dict(type="data", symmetric=False,
                     array=[h - s for h, s in zip(highs, shares)],
                     arrayminus=[s - lo for s, lo in zip(shares, lows)]),
        customdata=[[res["counts"][k], lo, hi] for k, lo, hi in zip(names, lows, highs)],
        hovertemplate="%{x}: %{customdata[0]} sessions, %{y:.2f} % "
                      "(95 %: %{customdata[1]:.2f} to %{customdata[2]:.2f})<extra></extra>"))
    exact_names = [k for k in names if k in OUTCOME_KEYS]
    fig.add_trace(go.Scatter(
        x=exact_names, y=[100 * plan[OUTCOME_KEYS[k]] for k in exact_names], mode="markers",
        name=f"the plan's chance ({plan['method_text']})",
        marker=dict(symbol="line-ew-open", size=40, line=dict(width=3, color="#c62828")),
        hovertemplate="%{x}: %{y:.4f} %<extra>the plan</extra>"))
    return _layout(fig, title=dict(text=f"seeds {res['seed']} to {res['seed'] + n - 1}",
                                   x=0, xanchor="left", font=dict(size=13)),
                   yaxis=chance_axis("share of sessions (%)"), margin=dict(LEGEND_MARGIN, t=40))


def batch_names(res):
    return res["outcomes"] + ([res["closed"]] if res["counts"].get(res["closed"]) else [])


def _decision_text(r):
    pocket = "-" if r["pocket"] is None else r["pocket"]
    dozen = "" if r["dozen"] is None else f" (dozen {r['dozen']})"
    if r["action"] == "placed":
        what = f"bet {r['bet_tag']}: {r['stake_each']} on each of two dozens"
    elif r["action"] == "sat out":
        what = f"sat out: {r['reason']}"
    else:
        what = "no decision"
    return (f"spin {r['spin']}: pocket {pocket}{dozen}<br>{what}<br>"
            f"plan {r['plan_state']}, recovery level {r['recovery_level']}, "
            f"streak {r['streak']}<br>balance {r['balance']}, high {r['session_high']}")


def session_figure(sess):
    s = sess["setting"]
    live = sess.get("live")
    keep = [i for i, r in enumerate(sess["rows"]) if r["balance"] is not None]
    rows = [sess["rows"][i] for i in keep]
    x = [0] + [r["spin"] for r in rows]
    y = [s["balance"]] + [r["balance"] for r in rows]
    hover = [f"start: balance {s['balance']}"] + [_decision_text(r) for r in rows]
    fig = go.Figure()
    fig.add_trace(go.Scatter(x=x, y=y, mode="lines+markers", name="balance", text=hover,
                             marker=dict(size=4), line=dict(shape="hv"),
                             hovertemplate="%{text}<extra></extra>"))
    top = s["balance"] + round(s["goal"], 2)
    bottom = s["balance"] - round(s["max_loss"], 2)
    for level, name, colour in ((top, f"goal {amount(top)}", "#2e7d32"),
                                (bottom, f"loss limit {amount(bottom)}", "#c62828")):
        fig.add_trace(go.Scatter(x=[x[0], x[-1]], y=[level, level], mode="lines", name=name,
                                 line=dict(dash="dash", color=colour), hoverinfo="skip"))
    layout = dict(xaxis=dict(title="spin"), yaxis=dict(title="balance"),
                  margin=dict(LEGEND_MARGIN, r=56, t=40),
                  title=dict(text=f"seed {sess['seed']}" if sess.get("source") is None
                             else sess["source"], x=0, xanchor="left", font=dict(size=13)))
    if live is not None:
        # The workbench's exact values, one per row; a spin without one stays a gap.
        chances = [sess["live_start"]] + [live[i] for i in keep]
        fig.add_trace(go.Scatter(x=x, y=[None if v is None else 100 * v for v in chances],
                                 mode="lines", name="chance of Won from here", yaxis="y2",
                                 line=dict(color="#6a1b9a", shape="hv"),
                                 hovertemplate="after spin %{x}: %{y:.4f} %"
                                               "<extra>live chance</extra>"))
        layout["yaxis2"] = chance_axis(overlaying="y", side="right", showgrid=False)
    return _layout(fig, **layout)
