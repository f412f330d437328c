"""Many sessions of the plug-in against the exact chances, and how far the
batch lands from them by chance."""
from dash import Input, State, html

from .. import data
from ..figures import batch_figure, batch_names
from ..words import OUTCOME_KEYS, chance, for_setting, margin_decimals, pct
from .common import background, field_states, form_setting, setting_id


def share_text(count, n, low, high):
    """A batch's share with its 95 % interval, to the digit the interval allows."""
    d = margin_decimals(100 * (high - low) / 2)
    return (f"{count} of {n} ({100 * count / n:.{d}f} %, 95 % interval {100 * low:.{d}f} to "
            f"{100 * high:.{d}f})")


def summary(res):
    n, plan = res["sessions"], res["plan"]
    lines = []
    for k in batch_names(res):
        lo, hi = res["intervals"][k]
        line = f"{k}: {share_text(res['counts'][k], n, lo, hi)}"
        if k in OUTCOME_KEYS:
            p = plan[OUTCOME_KEYS[k]]
            inside = "inside" if lo <= p <= hi else "OUTSIDE"
            line += f"; the plan's chance {chance(p, plan['method'], plan['margin'])}: {inside}"
        lines.append(html.Div(line))
    lines.append(html.Div(
        f"net per session: mean {res['net']['mean']:+.2f}; session length: mean "
        f"{res['spins']['mean']:.0f} spins; played in {res['seconds']:.1f} s"
        + ("" if res["consistent"] else "; THE TABLE AND THE PLUG-IN DISAGREED"),
        className="note"))
    if res.get("stopped"):
        lines.append(html.Div(res["stopped"], className="note"))
    return lines


def check_text(res):
    """How far the batch's Won is from the plan's chance, and how often an
    interval misses by chance alone."""
    c, plan, n = res["check"], res["plan"], res["sessions"]
    one_in = round(1 / c["miss_rate"])
    how = "exact" if plan["method"] == "exact" else "back-test"
    return [html.Div(
        f"Won in {n} sessions: {100 * res['shares']['Won']:.2f} %, against the plan's "
        f"{how} {pct(plan['won'])}: {abs(c['z']):.2f} standard errors "
        f"{'above' if c['z'] > 0 else 'below'} it ({'inside' if c['inside'] else 'outside'} "
        f"the 95 % interval)."),
        html.Div(
        f"A 95 % interval misses the true chance by chance alone about 1 batch in {one_in}: "
        f"an OUTSIDE now and then is expected, and so is a distance of 2 standard errors "
        f"(about 1 batch in 20); 3 or more happens about 1 batch in 370. Another first "
        f"seed plays another batch.", className="note")]


def register(app, jobs):
    def start_batch(_n, n_text, seed_text, *values):
        try:
            s = form_setting(values)
        except data.FieldError:
            return None, None, [""]
        try:
            n = int(str(n_text).strip())
        except ValueError:
            n = 0
        if not 1 <= n <= data.MAX_BATCH:
            return None, None, [f"sessions must be a whole number from 1 to {data.MAX_BATCH}, "
                                f"not {n_text!r}"]
        try:
            seed = int(str(seed_text).strip())
        except ValueError:
            seed = -1
        if seed < 0:
            return None, None, [f"seed must be a whole number from 0, not {seed_text!r}"]
        key = (data.setting_key(s), seed, n)
        return setting_id(s), jobs.start(
            "batch", key, lambda job: data.batch(s, seed, n, job)).id, [""]

    background(app, jobs, "batch", [Input("batch-play", "n_clicks")],
               [State("batch-sessions", "value"), State("batch-seed", "value")] + field_states,
               start_batch,
               lambda res: (batch_figure(res), for_setting(res["setting"]),
                            [summary(res), check_text(res)]),
               "playing", "batch-chart", start_outputs=[("batch-error", "children")],
               draw_outputs=[("batch-summary", "children"), ("batch-check", "children")])
