"""A session of the real plug-in on the simulated table, seeded or opened."""
import dash
from dash import Input, State, html

from .. import data, figures
from ..words import amount, for_setting, outcome_meaning
from .common import background, field_states, form_setting, setting_id


def played_setting(sess):
    """The setting a session was played at, with the unit it played."""
    s = dict(sess["setting"])
    s["unit"] = data.played_unit(s["base_unit"], sorted(s["chips"]))
    return s


def summary(sess):
    rows = sess["rows"]
    placed = sum(1 for r in rows if r["action"] == "placed")
    outcome = sess["outcome"]
    line = (f"{outcome or 'no outcome'} at balance {amount(sess['final_balance'])} after "
            f"{rows[-1]['spin'] if rows else 0} spins ({placed} bets): {sess['end_reason']}")
    out = [html.Div(line)]
    if outcome in ("Won", "Table Limit", "Tied", "Lost"):
        out.append(html.Div(f"{outcome}: {outcome_meaning(outcome, played_setting(sess))}",
                            className="note"))
    return out


def register(app, jobs):
    def start_session(_play, _open, seed_text, source, *values):
        try:
            s = form_setting(values)
        except data.FieldError:
            return None, None, ["", "", ""]
        if dash.ctx.triggered_id == "open-session":
            source = (source or "").strip()
            if not source:
                return None, None, ["give a recording file or DATABASE:SESSION_ID to open",
                                    "", ""]
            key = (data.setting_key(s), "source", source)
            work = lambda job: data.open_session(s, source, job)  # noqa: E731
        else:
            try:
                seed = int(str(seed_text).strip())
            except ValueError:
                seed = -1
            if seed < 0:
                return None, None, [f"seed must be a whole number from 0, not {seed_text!r}",
                                    "", ""]
            key = (data.setting_key(s), "seed", seed)
            work = lambda job: data.play_session(s, seed, job)  # noqa: E731
        return setting_id(s), jobs.start("session", key, work).id, ["", "", ""]

    def draw_session(sess):
        return (figures.session_figure(sess), for_setting(played_setting(sess)),
                [summary(sess), sess["live_note"], ""])

    background(app, jobs, "session",
               [Input("play-session", "n_clicks"), Input("open-session", "n_clicks")],
               [State("session-seed", "value"), State("session-source", "value")] + field_states,
               start_session, draw_session, "playing", "session-chart",
               start_outputs=[("session-error", "children"), ("session-summary", "children"),
                              ("session-live-note", "children")],
               draw_outputs=[("session-summary", "children"), ("session-live-note", "children"),
                             ("session-error", "children")],
               # A recording that cannot be played is said where the session's errors are.
               failed=lambda error: ["", "", error])
