"""The page's charts and the texts drawn from a result (plotly figures and
Dash children)."""
import plotly.graph_objects as go
from dash import html

from .words import OUTCOME_IDS, OUTCOME_KEYS, pct


def empty(title):
    fig = go.Figure()
    fig.update_layout(title=title, margin=dict(l=50, r=20, t=40, b=40),
                      xaxis=dict(visible=False), yaxis=dict(visible=False),
                      template="plotly_white")
    return fig


def _bars(title, x, p, xlabel, hover):
    fig = go.Figure(go.Bar(x=x, y=[100 * v for v in p], hovertemplate=hover + "<extra></extra>"))
    fig.update_layout(title=title, xaxis_title=xlabel, yaxis_title="chance (%)",
                      margin=dict(l=50, r=20, t=40, b=40), template="plotly_white", bargap=0)
    return fig


def plan_outputs(r):
    s = r["setting"]
    cells = [pct(r[k]) for k, _, _ in OUTCOME_IDS]
    staked = "" if r["expected_staked"] is None else f", staked {r['expected_staked']:.2f}"
    q = r["length_quantiles"]
    stats = [html.Div(f"expected spins {r['expected_spins']:.2f}{staked}, "
                      f"net {r['expected_net']:+.2f}")]
    if q:
        stats.append(html.Div(f"session length (spins): median {q.get('50')}, "
                              f"90 % {q.get('90')}, 99 % {q.get('99')}"))
    method = [html.Div(f"{r['method_text']}: {r['reason']}")]
    if r["method"] != "exact":
        method.insert(0, html.Div("over the exact budget: these are a back-test's figures",
                                  className="error", id="plan-backtest"))
    if s["snap_note"]:
        method.append(html.Div(f"note: {s['snap_note']}"))
    how = "" if r["method"] == "exact" else " (back-test)"
    length = _bars(f"session length{how}", r["length"]["x"], r["length"]["p"], "spins",
                   "%{x} spins: %{y:.5f} %")
    final = _bars(f"final balance{how}", r["final"]["x"], r["final"]["p"], "balance",
                  "balance %{x}: %{y:.5f} %")
    return cells, stats, method, length, final


def units_figure(res):
    rows = res["rows"]
    fig = go.Figure()
    fig.add_trace(go.Scatter(
        x=[r["base_unit"] for r in rows if r["plan"] is not None],
        y=[100 * r["plan"] for r in rows if r["plan"] is not None], mode="lines+markers",
        name="the plan played (exact)",
        customdata=[r["unit"] for r in rows if r["plan"] is not None],
        hovertemplate="unit %{x} (plays %{customdata}): %{y:.4f} %<extra>plan</extra>"))
    fig.add_trace(go.Scatter(
        x=[r["base_unit"] for r in rows if r["estimator"] is not None],
        y=[100 * r["estimator"] for r in rows if r["estimator"] is not None],
        mode="lines+markers", name="the host's estimate's model (exact)",
        hovertemplate="unit %{x}: %{y:.4f} %<extra>host's model</extra>"))
    s = res["setting"]
    fig.update_layout(title=f"balance {s['balance']}, goal {s['goal']}, max loss {s['max_loss']}",
                      xaxis=dict(title="base unit", type="log"),
                      yaxis=dict(title="chance of Won (%)"), template="plotly_white",
                      margin=dict(l=50, r=20, t=40, b=40), legend=dict(x=0.01, y=0.01))
    return fig


def map_figure(res):
    goals, losses = res["goals"], res["losses"]
    by = {(c["goal"], c["max_loss"]): c for c in res["cells"]}
    z, text, hover = [], [], []
    for g in goals:
        zr, tr, hr = [], [], []
        for ml in losses:
            c = by[(g, ml)]
            zr.append(100 * c["best_won"])
            tr.append(", ".join(str(u) for u in c["best_units"]))
            lines = [f"goal {g}, max loss {ml}"] + [
                f"unit {u}: {100 * w:.4f} % ({m})"
                for u, w, m in zip(c["units"], c["won"], c["methods"])]
            hr.append("<br>".join(lines))
        z.append(zr), text.append(tr), hover.append(hr)
    fig = go.Figure(go.Heatmap(
        z=z, x=[str(v) for v in losses], y=[str(v) for v in goals], text=text,
        texttemplate="%{text}", customdata=hover, colorscale="Viridis",
        colorbar=dict(title="best %"), hovertemplate="%{customdata}<extra></extra>"))
    fig.update_layout(title=f"balance {res['setting']['balance']}: the best unit per cell "
                            f"(colour: its chance of Won)",
                      xaxis=dict(title="max loss", type="category"),
                      yaxis=dict(title="goal", type="category"), template="plotly_white",
                      margin=dict(l=60, r=20, t=40, b=40))
    return fig



def batch_outputs(res):
    """The batch's outcome shares with their 95 % intervals beside the exact chances."""
    n, plan = res["sessions"], res["plan"]
    names = res["outcomes"] + ([res["closed"]] if res["counts"].get(res["closed"]) else [])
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
    fig.update_layout(title=f"seeds {res['seed']} to {res['seed'] + n - 1}",
                      yaxis_title="share of sessions (%)", template="plotly_white",
                      margin=dict(l=50, r=20, t=40, b=40), legend=dict(x=0.6, y=0.98))
    lines = []
    for k in names:
        lo, hi = res["intervals"][k]
        line = (f"{k}: {res['counts'][k]} of {n} ({100 * res['shares'][k]:.2f} %, 95 % "
                f"{100 * lo:.2f} to {100 * hi:.2f})")
        if k in OUTCOME_KEYS:
            p = plan[OUTCOME_KEYS[k]]
            inside = "inside" if lo <= p <= hi else "OUTSIDE"
            line += f"; the plan's chance {100 * p:.4f} %: {inside}"
        lines.append(html.Div(line))
    lines.append(html.Div(
        f"net per session: mean {res['net']['mean']:.2f}; session length: mean "
        f"{res['spins']['mean']:.1f} spins; played in {res['seconds']:.1f} s"
        + ("" if res["consistent"] else "; THE TABLE AND THE PLUG-IN DISAGREED"),
        className="note"))
    return fig, [lines]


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
    for level, name, colour in ((top, f"goal {top}", "#2e7d32"),
                                (bottom, f"loss limit {bottom}", "#c62828")):
        fig.add_trace(go.Scatter(x=[x[0], x[-1]], y=[level, level], mode="lines", name=name,
                                 line=dict(dash="dash", color=colour), hoverinfo="skip"))
    layout = dict(xaxis=dict(title="spin"), yaxis=dict(title="balance"),
                  template="plotly_white", margin=dict(l=60, r=60, t=40, b=40),
                  legend=dict(orientation="h", y=1.02, x=1, xanchor="right", yanchor="bottom"),
                  title=f"seed {sess['seed']}" if sess.get("source") is None
                  else sess["source"])
    if live is not None:
        # The workbench's exact values, one per row; a spin without one stays a gap.
        chances = [sess["live_start"]] + [live[i] for i in keep]
        fig.add_trace(go.Scatter(x=x, y=[None if v is None else 100 * v for v in chances],
                                 mode="lines", name="chance of Won from here", yaxis="y2",
                                 line=dict(color="#6a1b9a"),
                                 hovertemplate="after spin %{x}: %{y:.6f} %"
                                               "<extra>live chance</extra>"))
        layout["yaxis2"] = dict(title="chance of Won (%)", overlaying="y", side="right",
                                range=[0, 100])
    fig.update_layout(**layout)
    return fig

