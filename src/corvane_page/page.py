"""The page: its layout (the element ids are its interface, docs/app.md) and
its callbacks. Every computation goes through `data` as a background job;
the page polls each job until it is done and draws its result."""
import os

import dash
import plotly.graph_objects as go
from dash import Input, Output, State, dcc, html, no_update

from . import data, jobs as jobmod

POLL_MS = 150
# A poll is one tick at a time: each answer arms the next (max_intervals one
# past the count it saw), and 0 stops it. A free-running interval would ask
# again before a slow answer came back, and the page keeps only the newest
# request of a callback: on a busy machine no answer would ever be drawn.
STOP_POLL = 0
# The first look at a fresh job waits this long for it, so a quick solve is
# drawn without a round trip through the poll.
FIRST_WAIT = 0.4
ASSETS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "assets")
DASH = "—"
OUTCOME_IDS = (("won", "plan-won", "Won"), ("table_limit", "plan-table-limit", "Table Limit"),
               ("tied", "plan-tied", "Tied"), ("lost", "plan-lost", "Lost"))


def pct(p, decimals=6):
    return DASH if p is None else f"{100 * p:.{decimals}f} %"


def next_tick(n_intervals):
    """The poll's max_intervals that lets it tick once more after this answer."""
    return (n_intervals or 0) + 1


def _poll(poll_id):
    return dcc.Interval(id=poll_id, interval=POLL_MS, max_intervals=STOP_POLL)


def _field(field):
    return html.Div(className="field", children=[
        html.Label(data.NAMES[field], htmlFor=field),
        dcc.Input(id=field, type="text", value=data.DEFAULTS[field], debounce=True,
                  autoComplete="off", spellCheck=False),
        html.Span(id=f"{field}-error", className="field-error"),
    ])


def _graph(gid, height=320):
    return dcc.Graph(id=gid, figure=_empty(""), style={"height": f"{height}px"},
                     config={"displaylogo": False})


def _empty(title):
    fig = go.Figure()
    fig.update_layout(title=title, margin=dict(l=50, r=20, t=40, b=40),
                      xaxis=dict(visible=False), yaxis=dict(visible=False),
                      template="plotly_white")
    return fig


def _job_controls(prefix, label, button_id=None):
    return html.Div(className="actions", children=[
        html.Button(label, id=button_id or f"{prefix}-compute", n_clicks=0),
        html.Button("Cancel", id=f"{prefix}-cancel", n_clicks=0, disabled=True),
        html.Span(id=f"{prefix}-progress", className="progress"),
        _poll(f"{prefix}-poll"),
        dcc.Store(id=f"{prefix}-job"),
    ])


def layout():
    return html.Div([
        html.H1("Corvane: how good are these settings?"),
        html.Div(className="form", children=[_field(f) for f in data.FIELDS]),
        html.Div(className="actions", children=[
            html.Button("Compute", id="compute", n_clicks=0),
            html.Button("Cancel", id="plan-cancel", n_clicks=0, disabled=True),
            html.Span(id="plan-progress", className="progress"),
            _poll("plan-poll"),
            dcc.Store(id="plan-job"),
            dcc.Store(id="plan-drawn"),
        ]),
        html.Div(id="setting-error", role="alert"),
        html.Div(id="plan-setting", className="note"),
        html.Div(className="cols", children=[
            html.Div([
                html.H2("The plan played, exactly"),
                html.Table(className="odds", children=[html.Tbody(
                    [html.Tr([html.Th(name), html.Td(DASH, id=oid,
                                                     className="big" if k == "won" else "")])
                     for k, oid, name in OUTCOME_IDS])]),
                html.Div(id="plan-stats"),
                html.Div(id="plan-method", className="note"),
            ]),
            html.Div([
                html.H2("What the host shows"),
                html.Table(className="odds", children=[html.Tbody([
                    html.Tr([html.Th("host's estimate"), html.Td(DASH, id="host-estimate",
                                                                  className="big")]),
                    html.Tr([html.Th("its model, exactly"), html.Td(DASH, id="model-exact")]),
                    html.Tr([html.Th("10000-session band (95 %)"),
                             html.Td(DASH, id="model-band")]),
                ])]),
                html.Div(id="host-note", className="note"),
            ]),
        ]),
        html.Div(className="cols", children=[_graph("length-chart"), _graph("final-chart")]),

        html.H2("Win chance against base unit, both models"),
        _job_controls("units", "Compute the curve"),
        _graph("units-chart"),

        html.H2("Goal × max loss: the best unit per cell"),
        html.Div(className="actions", children=[
            html.Label("goals", htmlFor="map-goals"),
            dcc.Input(id="map-goals", type="text", value="", debounce=True,
                      placeholder="e.g. 10, 20, 40"),
            html.Label("max losses", htmlFor="map-losses"),
            dcc.Input(id="map-losses", type="text", value="", debounce=True,
                      placeholder="e.g. 25, 50, 100"),
            html.Span(id="map-error", className="error"),
        ]),
        _job_controls("map", "Compute the map"),
        _graph("map-chart", 420),

        html.H2("A session of the real plug-in on the simulated table"),
        html.Div(className="actions", children=[
            html.Label("seed", htmlFor="session-seed"),
            dcc.Input(id="session-seed", type="text", value="2027", debounce=True),
            html.Button("Play", id="play-session", n_clicks=0),
            html.Label("or open", htmlFor="session-source"),
            dcc.Input(id="session-source", type="text", value="", debounce=True,
                      placeholder="recording.txt or corvane.sqlite3:ID", className="wide"),
            html.Button("Open", id="open-session", n_clicks=0),
            html.Button("Cancel", id="session-cancel", n_clicks=0, disabled=True),
            html.Span(id="session-progress", className="progress"),
            _poll("session-poll"),
            dcc.Store(id="session-job"),
        ]),
        html.Div(id="session-error", className="error"),
        html.Div(id="session-summary"),
        html.Div(id="session-live-note", className="note"),
        _graph("session-chart", 420),

        html.H2("Many sessions of the plug-in against the exact chances"),
        html.Div(className="actions", children=[
            html.Label("sessions", htmlFor="batch-sessions"),
            dcc.Input(id="batch-sessions", type="text", value="500", debounce=True),
            html.Label("first seed", htmlFor="batch-seed"),
            dcc.Input(id="batch-seed", type="text", value="1", debounce=True),
            html.Span(id="batch-error", className="error"),
        ]),
        _job_controls("batch", "Play them", button_id="batch-play"),
        html.Div(id="batch-summary"),
        _graph("batch-chart", 360),
    ])


# --- drawing -----------------------------------------------------------------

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


def setting_text(s):
    """The setting computed, in one line (`plan-setting`)."""
    return (f"base unit {s['base_unit']} (plays {s['unit']}), balance {s['balance']}, "
            f"goal {s['goal']}, max loss {s['max_loss']}, chips "
            f"{', '.join(str(c) for c in s['chips'])}, dozen maximum {s['dozen_max']}")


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


OUTCOME_KEYS = {"Won": "won", "Table Limit": "table_limit", "Tied": "tied", "Lost": "lost"}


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


def _progress_text(job, verb):
    if job.state == jobmod.RUNNING:
        extra = f" ({job.note})" if job.note else ""
        return f"{verb}… {100 * job.share:.0f} %{extra}"
    if job.state == jobmod.CANCELLED:
        return "cancelled"
    if job.state == jobmod.FAILED:
        return f"failed: {job.error}"
    if job.note == jobmod.KEPT:
        return f"done ({jobmod.KEPT})"
    return f"done in {job.status()['seconds']:.2f} s"


# --- the app -----------------------------------------------------------------

def make_app(jobs=None):
    """The Dash app over a `jobs.Jobs` (a fresh one by default)."""
    jobs = jobs if jobs is not None else jobmod.Jobs()
    app = dash.Dash(__name__, title="Corvane odds", assets_folder=ASSETS, serve_locally=True,
                    update_title=None, compress=False)
    app.layout = layout
    app.corvane_jobs = jobs

    @app.server.route("/_corvane/status")
    def status():
        return {"started": jobs.started, "running": [j.status() for j in jobs.running()]}

    def stop_earlier(ids, key):
        """The page's earlier work for another setting is no longer wanted."""
        for job_id in (ids or {}).values():
            job = jobs.get(job_id)
            if job is not None and job.state == jobmod.RUNNING and job.key != key:
                job.cancel()

    field_inputs = [Input(f, "n_submit") for f in data.FIELDS]
    field_states = [State(f, "value") for f in data.FIELDS]

    # --- the setting and its plan ---------------------------------------------

    @app.callback(
        [Output("setting-error", "children")]
        + [Output(f"{f}-error", "children") for f in data.FIELDS]
        + [Output(f, "className") for f in data.FIELDS]
        + [Output("plan-job", "data")],
        [Input("compute", "n_clicks")] + field_inputs, field_states + [State("plan-job", "data")])
    def start_plan(_clicks, *rest):
        values = dict(zip(data.FIELDS, rest[len(data.FIELDS):2 * len(data.FIELDS)]))
        previous = rest[-1] or {}
        errors = {f: "" for f in data.FIELDS}
        try:
            s = data.read_setting(values)
        except data.FieldError as e:
            stop_earlier(previous, None)
            errors[e.field] = str(e)
            return ([str(e)] + [errors[f] for f in data.FIELDS]
                    + ["bad" if errors[f] else "" for f in data.FIELDS] + [None])
        key = data.setting_key(s)
        stop_earlier(previous, key)
        started = {
            "plan": jobs.start("plan", key, lambda job: data.plan(s, job)).id,
            "model": jobs.start("model", key, lambda job: data.estimator(s)).id,
            "host": jobs.start("host", key, lambda job: data.host_estimate(s, job)).id,
        }
        return [""] + ["" for _ in data.FIELDS] + ["" for _ in data.FIELDS] + [started]

    # What drawing the setting's jobs updates, by element and property.
    plan_targets = ([(oid, "children") for _, oid, _ in OUTCOME_IDS] + [
        ("plan-stats", "children"), ("plan-method", "children"), ("length-chart", "figure"),
        ("final-chart", "figure"), ("host-estimate", "children"), ("model-exact", "children"),
        ("model-band", "children"), ("host-note", "children"), ("plan-setting", "children"),
        ("plan-progress", "children"), ("plan-cancel", "disabled"), ("plan-poll", "max_intervals"),
        ("plan-drawn", "data")])
    blank = {("plan-stats", "children"): "", ("plan-method", "children"): "",
             ("length-chart", "figure"): _empty(""), ("final-chart", "figure"): _empty(""),
             ("host-note", "children"): "", ("plan-setting", "children"): "",
             ("plan-progress", "children"): ""}

    def cleared():
        """Every figure of the setting gone: a dash where a number was."""
        out = {t: DASH for t in plan_targets if t[1] == "children"}
        out.update(blank)
        return out

    @app.callback([Output(o, p) for o, p in plan_targets], Input("plan-poll", "n_intervals"),
                  Input("plan-job", "data"), State("plan-drawn", "data"),
                  prevent_initial_call=True)
    def draw_plan(n_intervals, ids, drawn):
        if not ids:
            out = cleared()
            out.update({("plan-cancel", "disabled"): True, ("plan-poll", "max_intervals"): STOP_POLL,
                        ("plan-drawn", "data"): None})
            return [out[t] for t in plan_targets]
        drawn = dict(drawn or {})
        out = {}
        if drawn.get("ids") != ids:
            # A new setting: the old figures go, whatever is not ready shows a dash.
            drawn = {"ids": ids}
            out.update(cleared())
            first = jobs.get(ids["plan"])
            if first is not None:
                first.wait(FIRST_WAIT)
        got = {k: jobs.get(v) for k, v in ids.items()}
        if any(j is None for j in got.values()):
            out.update({("plan-method", "children"):
                        "the server no longer knows this setting's work: compute again",
                        ("plan-cancel", "disabled"): True, ("plan-poll", "max_intervals"): STOP_POLL,
                        ("plan-drawn", "data"): None})
            return [out.get(t, no_update) for t in plan_targets]
        plan_job, model_job, host_job = got["plan"], got["model"], got["host"]
        if plan_job.state != jobmod.RUNNING and not drawn.get("plan"):
            if plan_job.state == jobmod.DONE:
                r = plan_job.result
                cells, stats, method, length, final = plan_outputs(r)
                out.update(zip(plan_targets[:4], cells))
                out.update({("plan-stats", "children"): stats,
                            ("plan-method", "children"): method,
                            ("length-chart", "figure"): length,
                            ("final-chart", "figure"): final,
                            ("plan-setting", "children"): setting_text(r["setting"])})
            else:
                out[("plan-method", "children")] = f"{plan_job.state}: {plan_job.error}"
            drawn["plan"] = True
        if model_job.state != jobmod.RUNNING and not drawn.get("model"):
            m = model_job.result if model_job.state == jobmod.DONE else None
            if m is None or m["won"] is None:
                out[("model-exact", "children")] = DASH
                out[("model-band", "children")] = m["note"] if m else \
                    f"{model_job.state}: {model_job.error}"
            else:
                lo, hi = m["band95"]
                out[("model-exact", "children")] = f"{m['won']:.4f} %"
                out[("model-band", "children")] = f"{lo:.2f} .. {hi:.2f} %"
            drawn["model"] = True
        # The host's estimate is said beside its model's band, so it waits for the model.
        if host_job.state != jobmod.RUNNING and model_job.state != jobmod.RUNNING \
                and not drawn.get("host"):
            if host_job.state == jobmod.DONE:
                h = host_job.result
                out[("host-estimate", "children")] = f"{h['text']} %"
                note = (f"one call of Corvane_Percentage, as the host makes it "
                        f"(it printed {h['printed'].strip()!r}), random seeded {h['seed']}")
                m = model_job.result if model_job.state == jobmod.DONE else None
                if m is not None and m["won"] is not None:
                    lo, hi = m["band95"]
                    inside = "inside" if lo <= h["value"] <= hi else "OUTSIDE"
                    note += f"; {inside} its model's band"
                out[("host-note", "children")] = note
            else:
                out[("host-estimate", "children")] = DASH
                out[("host-note", "children")] = f"the host's estimate: {host_job.state}: " \
                                                 f"{host_job.error}"
            drawn["host"] = True
        busy = [j for j in (plan_job, model_job, host_job) if j.state == jobmod.RUNNING]
        out[("plan-progress", "children")] = _progress_text(busy[0] if busy else plan_job,
                                                           "computing")
        out[("plan-cancel", "disabled")] = not busy
        out[("plan-poll", "max_intervals")] = next_tick(n_intervals) if busy else STOP_POLL
        out[("plan-drawn", "data")] = drawn
        return [out.get(t, no_update) for t in plan_targets]

    @app.callback(Output("plan-progress", "children", allow_duplicate=True),
                  Input("plan-cancel", "n_clicks"), State("plan-job", "data"),
                  prevent_initial_call=True)
    def cancel_plan(_n, ids):
        for v in (ids or {}).values():
            jobs.cancel(v)
        return "cancelling…"

    # --- background sections: the curve, the map, the session ----------------

    def section(prefix, starter_inputs, starter_states, start, draw, verb, figure_id,
                start_outputs=(), draw_outputs=()):
        # The poll is switched on by the first drawing of a job, never here:
        # two fresh drawings of one job would race.
        @app.callback([Output(f"{prefix}-job", "data")]
                      + [Output(o, p, allow_duplicate=True) for o, p in start_outputs],
                      starter_inputs, starter_states, prevent_initial_call=True)
        def _start(*args):
            job_id, errors = start(*args)
            return [job_id] + list(errors)

        @app.callback([Output(f"{prefix}-progress", "children"),
                       Output(f"{prefix}-cancel", "disabled"),
                       Output(f"{prefix}-poll", "max_intervals"),
                       Output(figure_id, "figure")]
                      + [Output(o, p, allow_duplicate=True) for o, p in draw_outputs],
                      Input(f"{prefix}-poll", "n_intervals"), Input(f"{prefix}-job", "data"),
                      prevent_initial_call=True)
        def _draw(n_intervals, job_id):
            blank = [no_update] * len(draw_outputs)
            if job_id is None:
                return ["", True, STOP_POLL, no_update] + blank
            job = jobs.get(job_id)
            if job is None:
                return ["the server no longer knows this job", True, STOP_POLL, no_update] + blank
            if dash.ctx.triggered_id == f"{prefix}-job":
                job.wait(FIRST_WAIT)
            if job.state == jobmod.RUNNING:
                return [_progress_text(job, verb), False, next_tick(n_intervals),
                        no_update] + blank
            if job.state == jobmod.DONE:
                fig, extras = draw(job.result)
                return [_progress_text(job, verb), True, STOP_POLL, fig] + list(extras)
            return [_progress_text(job, verb), True, STOP_POLL, no_update] + blank

        @app.callback(Output(f"{prefix}-progress", "children", allow_duplicate=True),
                      Input(f"{prefix}-cancel", "n_clicks"), State(f"{prefix}-job", "data"),
                      prevent_initial_call=True)
        def _cancel(_n, job_id):
            if job_id is not None:
                jobs.cancel(job_id)
            return "cancelling…"

    def _form_setting(values):
        return data.read_setting(dict(zip(data.FIELDS, values)))

    def start_units(_n, *values):
        try:
            s = _form_setting(values)
        except data.FieldError as e:
            return None, [str(e)]
        return jobs.start("units", data.setting_key(s),
                          lambda job: data.units_curve(s, job)).id, [""]

    section("units", [Input("units-compute", "n_clicks")], field_states, start_units,
            lambda res: (units_figure(res), []), "computing", "units-chart",
            start_outputs=[("setting-error", "children")])

    def start_map(_n, goals_text, losses_text, *values):
        try:
            s = _form_setting(values)
        except data.FieldError as e:
            return None, [str(e), ""]
        default_goals, default_losses = data.default_map_axes(s)
        try:
            goals = data.parse_list("goals", goals_text) if (goals_text or "").strip() \
                else default_goals
            losses = data.parse_list("max losses", losses_text) if (losses_text or "").strip() \
                else default_losses
            for g in goals:
                for ml in losses:
                    data.Setting(s.chips[0], s.balance, g, ml, s.chips, s.dozen_max)
        except data.SettingError as e:
            return None, ["", str(e)]
        key = (data.setting_key(s), tuple(goals), tuple(losses))
        return jobs.start("map", key, lambda job: data.goal_loss_map(s, goals, losses, job)).id, \
            ["", ""]

    section("map", [Input("map-compute", "n_clicks")],
            [State("map-goals", "value"), State("map-losses", "value")] + field_states,
            start_map, lambda res: (map_figure(res), []), "computing", "map-chart",
            start_outputs=[("setting-error", "children"), ("map-error", "children")])

    def start_session(_play, _open, seed_text, source, *values):
        try:
            s = _form_setting(values)
        except data.FieldError as e:
            return None, [str(e), "", "", ""]
        if dash.ctx.triggered_id == "open-session":
            source = (source or "").strip()
            if not source:
                return None, ["", "give a recording file or DATABASE:SESSION_ID to open", "", ""]
            key = (data.setting_key(s), "source", source)
            work = lambda job: data.open_session(s, source, job)  # noqa: E731
        else:
            try:
                seed = int(str(seed_text).strip())
            except ValueError:
                seed = -1
            if seed < 0:
                return None, ["", f"seed must be a whole number from 0, not {seed_text!r}", "",
                              ""]
            key = (data.setting_key(s), "seed", seed)
            work = lambda job: data.play_session(s, seed, job)  # noqa: E731
        return jobs.start("session", key, work).id, ["", "", "", ""]

    def draw_session(sess):
        rows = sess["rows"]
        placed = sum(1 for r in rows if r["action"] == "placed")
        summary = (f"{sess['outcome'] or 'no outcome'} at balance {sess['final_balance']} "
                   f"after {rows[-1]['spin'] if rows else 0} spins ({placed} bets): "
                   f"{sess['end_reason']}")
        return session_figure(sess), [summary, sess["live_note"]]

    section("session", [Input("play-session", "n_clicks"), Input("open-session", "n_clicks")],
            [State("session-seed", "value"), State("session-source", "value")] + field_states,
            start_session, draw_session, "playing", "session-chart",
            start_outputs=[("setting-error", "children"), ("session-error", "children"),
                           ("session-summary", "children"), ("session-live-note", "children")],
            draw_outputs=[("session-summary", "children"), ("session-live-note", "children")])
    def start_batch(_n, n_text, seed_text, *values):
        try:
            s = _form_setting(values)
        except data.FieldError as e:
            return None, [str(e), ""]
        try:
            n = int(str(n_text).strip())
        except ValueError:
            n = 0
        if not 1 <= n <= data.MAX_BATCH:
            return None, ["", f"sessions must be a whole number from 1 to {data.MAX_BATCH}, "
                              f"not {n_text!r}"]
        try:
            seed = int(str(seed_text).strip())
        except ValueError:
            seed = -1
        if seed < 0:
            return None, ["", f"seed must be a whole number from 0, not {seed_text!r}"]
        key = (data.setting_key(s), seed, n)
        return jobs.start("batch", key, lambda job: data.batch(s, seed, n, job)).id, ["", ""]

    section("batch", [Input("batch-play", "n_clicks")],
            [State("batch-sessions", "value"), State("batch-seed", "value")] + field_states,
            start_batch, batch_outputs, "playing", "batch-chart",
            start_outputs=[("setting-error", "children"), ("batch-error", "children")],
            draw_outputs=[("batch-summary", "children")])
    return app
