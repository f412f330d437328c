"""The setting and its plan: the form read and checked, the plan's exact
chances and the host's estimate beside its model."""
from dash import Input, Output, State, no_update

from .. import data, jobs as jobmod
from ..figures import empty, plan_outputs
from ..layout import STOP_POLL
from ..words import DASH, OUTCOME_IDS, progress_text, setting_text
from .common import FIRST_WAIT, field_inputs, field_states, next_tick


def register(app, jobs):
    def stop_earlier(ids, key):
        """The page's earlier work for another setting is no longer wanted."""
        for job_id in (ids or {}).values():
            job = jobs.get(job_id)
            if job is not None and job.state == jobmod.RUNNING and job.key != key:
                job.cancel()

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
             ("length-chart", "figure"): empty(""), ("final-chart", "figure"): empty(""),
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
        out[("plan-progress", "children")] = progress_text(busy[0] if busy else plan_job,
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

