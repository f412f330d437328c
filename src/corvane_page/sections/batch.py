"""Many sessions of the plug-in against the exact chances."""
from dash import Input, State

from .. import data
from ..figures import batch_outputs
from .common import background, field_states, form_setting


def register(app, jobs):
    def start_batch(_n, n_text, seed_text, *values):
        try:
            s = form_setting(values)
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

    background(app, jobs, "batch", [Input("batch-play", "n_clicks")],
               [State("batch-sessions", "value"), State("batch-seed", "value")] + field_states,
               start_batch, batch_outputs, "playing", "batch-chart",
               start_outputs=[("setting-error", "children"), ("batch-error", "children")],
               draw_outputs=[("batch-summary", "children")])
