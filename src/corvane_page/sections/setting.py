"""The setting and its plan: the form read and checked (every field's error
at once), the plan's exact chances in a player's words, the best base unit
and the host's pick, the host's estimate beside its model, and many sessions
in a row."""
import dash
from dash import Input, Output, State, html, no_update

from .. import data, jobs as jobmod
from ..figures import final_figure, length_figure
from ..layout import STOP_POLL, graph_style
from ..words import (DASH, OUTCOMES, amount, chance, minutes, outcome_meaning, pct, pct_long,
                     progress_text, setting_text, signed, spins)
from . import address
from .common import FIRST_WAIT, current_id, field_states, next_tick, setting_id

# The buttons of the other sections: each computes for the form's setting,
# which becomes the page's setting if it is another.
SECTION_BUTTONS = ("units-compute", "map-compute", "play-session", "open-session", "batch-play")
VERBS = {"plan": "computing", "model": "computing the host's model", "host": "asking the host",
         "best": "finding the best unit", "pick": "asking the host for its pick"}


def _errors_out(errors):
    messages = [errors[f] for f in data.FIELDS if f in errors]
    return ([[html.Div(m) for m in messages]] + [errors.get(f, "") for f in data.FIELDS]
            + ["bad" if f in errors else "" for f in data.FIELDS])


# --- the words of the plan's results ------------------------------------------------

def loss_text(r):
    loss = r["loss"]
    how = "exact" if loss["exact"] else "back-test"
    if loss["mean_loss"] is None:
        return "Every session reaches the goal: none costs anything."
    return [html.Span("A session that does not reach the goal costs "),
            html.B(amount(loss["mean_loss"]), title=f"{loss['mean_loss']:.6f}"),
            html.Span(f" on average ({how} mean), {amount(loss['worst_loss'])} at worst.")]


def time_text(r):
    q = r["length_quantiles"]
    qm = r["quantile_minutes"]
    pace = f"{data.SECONDS_PER_SPIN:g} s a spin"
    parts = [f"A session lasts {spins(r['expected_spins'])} spins on average: about "
             f"{minutes(r['minutes'])} at the table's pace ({pace})."]
    if q:
        parts.append(f" Half are over within {spins(q.get('50'))} spins "
                     f"({minutes(qm.get('50'))}), 9 in 10 within {spins(q.get('90'))} "
                     f"({minutes(qm.get('90'))}), 99 in 100 within {spins(q.get('99'))} "
                     f"({minutes(qm.get('99'))}).")
    return "".join(parts)


def stats_text(r):
    staked = "" if r["expected_staked"] is None else \
        f"staked {amount(r['expected_staked'])} in all and "
    return (f"On average a session is {staked}ends {signed(r['expected_net'])} on its "
            f"balance (the expected net).")


def method_children(r):
    s = r["setting"]
    method = [html.Div(f"{r['method_text']}: {r['reason']}")]
    if r["method"] != "exact":
        method.insert(0, html.Div("over the exact budget: these are a back-test's figures, "
                                  "good to the ± they show", className="error",
                                  id="plan-backtest"))
    if s["snap_note"]:
        method.append(html.Div(f"note: {s['snap_note']}"))
    return method


def best_text(best, r):
    s = r["setting"]
    units = [u for u, _ in best["candidates"]]
    solved = [u for u, w in best["candidates"] if w is not None]
    of = (f"of the {len(units)} units" if best["exact"] else
          f"of the {len(solved)} of {len(units)} units solved exactly in time, among those")
    lines = [html.Div([html.Span("Best base unit: "), html.B(amount(best["unit"])),
                       html.Span(" with "),
                       html.B(pct(best["won"]), title=pct_long(best["won"])),
                       html.Span(f" to reach the goal (exact), {of} the chips allow from "
                                 f"{amount(min(units))} up to the goal "
                                 f"{amount(s['goal'])}.")])]
    if best["one_bet"]:
        lines.append(html.Div(
            f"A unit as large as the goal makes the session one bet: {amount(best['unit'])} "
            f"on each of two dozens reaches the goal with its first win (24 pockets of 37), "
            f"and its first loss leaves no stake the loss limit allows."))
    if best["unit"] == s["base_unit"]:
        lines.append(html.Div("The unit asked for is that unit."))
    else:
        lines.append(html.Div(f"The unit asked for, {amount(s['base_unit'])}: "
                              f"{chance(r['won'], r['method'], r['margin'])}."))
    return lines


def pick_text(pick):
    how = "exact" if pick["exact"] else "back-test"
    return [html.Span("The host's own pick (Corvane_Optimal_Base_Unit): "),
            html.B(amount(pick["unit"])),
            html.Span(", where the plan played reaches the goal "),
            html.B(pct(pick["won"]), title=pct_long(pick["won"])),
            html.Span(f" of the time ({how}).")]


def gap_text(host_value, r):
    """The host's estimate beside the plan's chance: the gap and why."""
    plan = 100 * r["won"]
    gap = host_value - plan
    side = "too optimistic" if gap > 0 else "too pessimistic"
    return (f"The host says {host_value:.2f} %; the plan the plug-in plays reaches the goal "
            f"{chance(r['won'], r['method'], r['margin'])} of the time: the host's figure is "
            f"{abs(gap):.2f} points {side} for this plan. It models another bet (six "
            f"straight-up numbers and two six-lines, 16 units a spin doubled after each "
            f"loss), not the plug-in's two dozens with their recovery stakes.")


def ahead_text(a, n, balance):
    return [html.Span(f"{n} sessions in a row, each starting at {amount(balance)}: ahead in "
                      f"total with "),
            html.B(pct(a["ahead"]), title=pct_long(a["ahead"])),
            html.Span(f" chance (exact). Their total result: {signed(a['q05'])} or less 1 time "
                      f"in 20 (5 %), {signed(a['q50'])} or less half the time (the median), "
                      f"{signed(a['q95'])} or less 19 times in 20 (95 %).")]


def read_count(text):
    try:
        n = int(str(text).strip())
    except ValueError:
        n = 0
    if not 1 <= n <= data.MAX_SESSIONS_AHEAD:
        raise ValueError(f"sessions in a row must be a whole number from 1 to "
                         f"{data.MAX_SESSIONS_AHEAD}, not {text!r}")
    return n


def register(app, jobs):
    def stop_earlier(ids):
        """The page no longer waits for its earlier work (called once the new
        work is started: the same setting's running job, asked for again, is
        waited for once, not twice). A job another page still waits for runs on."""
        for job_id in (ids or {}).values():
            jobs.release(job_id)

    @app.callback(
        [Output("setting-error", "children")]
        + [Output(f"{f}-error", "children") for f in data.FIELDS]
        + [Output(f, "className") for f in data.FIELDS]
        + [Output("plan-job", "data"), Output("setting", "data")],
        [Input("compute", "n_clicks"), Input("link", "data")]
        + [Input(f, "n_submit") for f in data.FIELDS]
        + [Input(b, "n_clicks") for b in SECTION_BUTTONS],
        field_states + [State("setting", "data"), State("plan-job", "data")])
    def start_plan(_clicks, link, *rest):
        n = len(data.FIELDS)
        values = dict(zip(data.FIELDS, rest[n + len(SECTION_BUTTONS):][:n]))
        setting, previous = rest[-2], rest[-1] or {}
        nothing = [no_update] * (1 + 2 * n + 2)
        trigger = dash.ctx.triggered_id
        if trigger in (None, "link"):
            if link is None:
                return nothing
            # Opening the page, or a link: the link's setting is computed.
            values.update(link)
        try:
            s = data.read_setting(values)
        except data.FieldError as e:
            stop_earlier(previous)
            return _errors_out(e.errors) + [None, None]
        sid = setting_id(s)
        if trigger in SECTION_BUTTONS and current_id(setting) == sid:
            return nothing
        key = data.setting_key(s)
        plan = jobs.start("plan", key, lambda job: data.plan(s, job))
        # The plan's own figures come first: the search over units and the
        # host's pick ask for their turn once the plan's solve no longer needs
        # the cores (holding no place meanwhile).
        started = {
            "plan": plan.id,
            "model": jobs.start("model", key, lambda job: data.estimator(s)).id,
            "host": jobs.start("host", key, lambda job: data.host_estimate(s, job)).id,
            "best": jobs.start("best", key, lambda job: data.best_unit(s, job), after=plan).id,
            "pick": jobs.start("pick", key, lambda job: data.host_pick(s, job), after=plan).id,
        }
        stop_earlier(previous)
        return _errors_out({}) + [started, {"id": sid, "setting": data.setting_dict(s)}]

    @app.callback(Output("link", "data"), Input("url", "search"), State("link", "data"))
    def read_link(search, link):
        """The setting of the address the page was opened at, read once: later
        the address follows the fields and names no new setting. (The setting's
        own start never listens to the address: an answer to it could take the
        place of a Compute's.)"""
        if link is not None or search is None:
            return no_update
        return address.setting_values(search)

    # What drawing the setting's jobs updates, by element and property.
    outcome_targets = []
    for _, _, oid in OUTCOMES:
        outcome_targets += [(oid, "children"), (oid, "title"), (f"{oid}-why", "children")]
    texts = ["plan-loss", "plan-time", "plan-stats", "plan-method", "plan-setting", "best-unit",
             "host-pick", "host-estimate", "model-exact", "model-band", "host-note", "host-gap"]
    charts = ["length-chart", "final-chart"]
    plan_targets = (outcome_targets + [(t, "children") for t in texts]
                    + [(c, p) for c in charts for p in ("figure", "style")]
                    + [("plan-progress", "children"), ("plan-cancel", "disabled"),
                       ("plan-poll", "max_intervals"), ("plan-drawn", "data")])
    dashed = {"host-estimate", "model-exact", "model-band"}

    def cleared():
        """Every figure of the setting gone: a dash where a number was."""
        out = {}
        for _, _, oid in OUTCOMES:
            out.update({(oid, "children"): DASH, (oid, "title"): "",
                        (f"{oid}-why", "children"): ""})
        out.update({(t, "children"): DASH if t in dashed else "" for t in texts})
        out.update({(c, "style"): graph_style(c, False) for c in charts})
        out[("plan-progress", "children")] = ""
        return out

    def draw_plan_result(out, r):
        s = r["setting"]
        for key, name, oid in OUTCOMES:
            out[(oid, "children")] = chance(r[key], r["method"], r["margin"])
            out[(oid, "title")] = pct_long(r[key])
            out[(f"{oid}-why", "children")] = outcome_meaning(name, s)
        out.update({("plan-loss", "children"): loss_text(r),
                    ("plan-time", "children"): time_text(r),
                    ("plan-stats", "children"): stats_text(r),
                    ("plan-method", "children"): method_children(r),
                    ("plan-setting", "children"): setting_text(s),
                    ("length-chart", "figure"): length_figure(r),
                    ("final-chart", "figure"): final_figure(r),
                    ("length-chart", "style"): graph_style("length-chart", True),
                    ("final-chart", "style"): graph_style("final-chart", True)})

    def draw_model(out, m, job):
        if m is None or m["won"] is None:
            out[("model-exact", "children")] = DASH
            out[("model-band", "children")] = m["note"] if m else f"{job.state}: {job.error}"
        else:
            lo, hi = m["band95"]
            out[("model-exact", "children")] = f"{m['won']:.2f} %"
            out[("model-band", "children")] = f"{lo:.2f} .. {hi:.2f} %"

    def draw_host(out, h, m, r):
        out[("host-estimate", "children")] = f"{h['text']} %"
        note = (f"one call of Corvane_Percentage, as the host makes it "
                f"(it printed {h['printed'].strip()!r}), random seeded {h['seed']}")
        if m is not None and m["won"] is not None:
            lo, hi = m["band95"]
            inside = "inside" if lo <= h["value"] <= hi else "OUTSIDE"
            note += f"; {inside} its model's band"
        out[("host-note", "children")] = note
        if r is not None:
            out[("host-gap", "children")] = gap_text(h["value"], r)

    @app.callback([Output(o, p) for o, p in plan_targets], Input("plan-poll", "n_intervals"),
                  Input("plan-job", "data"), State("plan-drawn", "data"),
                  prevent_initial_call=True)
    def draw_plan(n_intervals, ids, drawn):
        if not ids:
            out = cleared()
            out.update({("plan-cancel", "disabled"): True, ("plan-poll", "max_intervals"): STOP_POLL,
                        ("plan-drawn", "data"): None})
            return [out.get(t, no_update) for t in plan_targets]
        before = drawn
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

        def ready(kind):
            return got[kind].state != jobmod.RUNNING and not drawn.get(kind)

        def result(kind):
            return got[kind].result if got[kind].state == jobmod.DONE else None

        plan_job = got["plan"]
        r = result("plan")
        if ready("plan"):
            if r is not None:
                draw_plan_result(out, r)
            else:
                out[("plan-method", "children")] = f"{plan_job.state}: {plan_job.error}"
            drawn["plan"] = True
        if ready("model"):
            draw_model(out, result("model"), got["model"])
            drawn["model"] = True
        # The host's estimate is said beside its model's band and the plan's chance.
        if ready("host") and got["model"].state != jobmod.RUNNING \
                and got["plan"].state != jobmod.RUNNING:
            h = result("host")
            if h is not None:
                draw_host(out, h, result("model"), r)
            else:
                out[("host-estimate", "children")] = DASH
                out[("host-note", "children")] = (f"the host's estimate: {got['host'].state}: "
                                                  f"{got['host'].error}")
            drawn["host"] = True
        if ready("best") and got["plan"].state != jobmod.RUNNING:
            best = result("best")
            out[("best-unit", "children")] = best_text(best, r) if best is not None and \
                r is not None else f"the best unit: {got['best'].state}: {got['best'].error}"
            drawn["best"] = True
        if ready("pick"):
            pick = result("pick")
            out[("host-pick", "children")] = pick_text(pick) if pick is not None else \
                f"the host's pick: {got['pick'].state}: {got['pick'].error}"
            drawn["pick"] = True
        busy = [k for k in VERBS if got[k].state == jobmod.RUNNING]
        out[("plan-progress", "children")] = progress_text(
            got[busy[0]], VERBS[busy[0]]) if busy else progress_text(plan_job, "computing")
        out[("plan-cancel", "disabled")] = not busy
        out[("plan-poll", "max_intervals")] = next_tick(n_intervals) if busy else STOP_POLL
        out[("plan-drawn", "data")] = drawn if drawn != before else no_update
        return [out.get(t, no_update) for t in plan_targets]

    @app.callback(Output("plan-progress", "children", allow_duplicate=True),
                  Input("plan-cancel", "n_clicks"), State("plan-job", "data"),
                  prevent_initial_call=True)
    def cancel_plan(_n, ids):
        for v in (ids or {}).values():
            jobs.cancel(v)
        return "cancelling…"

    @app.callback(Output("sessions-ahead", "children"), Output("sessions-count-error", "children"),
                  Output("sessions-count", "className"),
                  Input("sessions-count", "value"), Input("plan-drawn", "data"),
                  State("plan-job", "data"))
    def sessions_ahead(count_text, drawn, ids):
        try:
            n = read_count(count_text)
        except ValueError as e:
            return "", str(e), "short bad"
        job = jobs.get(ids["plan"]) if ids else None
        if job is None or job.state != jobmod.DONE or not (drawn or {}).get("plan"):
            return "", "", "short"
        r = job.result
        try:
            a = data.sessions_ahead(r, n)
        except data.SettingError as e:
            return "", str(e), "short bad"
        if a is None:
            return ("Many sessions in a row need the exact distribution of one session's "
                    "result, which a setting over the exact budget has not."), "", "short"
        return ahead_text(a, n, r["setting"]["balance"]), "", "short"
