"""A session of the real plug-in on the simulated table, seeded or opened."""
import dash
from dash import Input, State

from .. import data, figures
from .common import background, field_states, form_setting


def register(app, jobs):
    def start_session(_play, _open, seed_text, source, *values):
        try:
            s = form_setting(values)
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
        return figures.session_figure(sess), [summary, sess["live_note"]]

    background(app, jobs, "session",
               [Input("play-session", "n_clicks"), Input("open-session", "n_clicks")],
               [State("session-seed", "value"), State("session-source", "value")] + field_states,
               start_session, draw_session, "playing", "session-chart",
               start_outputs=[("setting-error", "children"), ("session-error", "children"),
                              ("session-summary", "children"), ("session-live-note", "children")],
               draw_outputs=[("session-summary", "children"), ("session-live-note", "children")])
