"""What the page's sections share: the poll of a background job and the
setting read from the form."""
import dash
from dash import Input, Output, State, no_update

from .. import data, jobs as jobmod
from ..layout import STOP_POLL
from ..words import progress_text

# The first look at a fresh job waits this long for it, so a quick solve is
# drawn without a round trip through the poll.
FIRST_WAIT = 0.4

field_inputs = [Input(f, "n_submit") for f in data.FIELDS]
field_states = [State(f, "value") for f in data.FIELDS]


def next_tick(n_intervals):
    """The poll's max_intervals that lets it tick once more after this answer."""
    return (n_intervals or 0) + 1


def form_setting(values):
    return data.read_setting(dict(zip(data.FIELDS, values)))


def background(app, jobs, prefix, starter_inputs, starter_states, start, draw, verb, figure_id,
               start_outputs=(), draw_outputs=()):
    """The callbacks of a section whose work is one background job: start it
    (`start(*args)` gives the job's id or None and the start's other outputs),
    draw its progress and result (`draw(result)` gives the figure and the other
    outputs), cancel it."""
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
            return [progress_text(job, verb), False, next_tick(n_intervals),
                    no_update] + blank
        if job.state == jobmod.DONE:
            fig, extras = draw(job.result)
            return [progress_text(job, verb), True, STOP_POLL, fig] + list(extras)
        return [progress_text(job, verb), True, STOP_POLL, no_update] + blank

    @app.callback(Output(f"{prefix}-progress", "children", allow_duplicate=True),
                  Input(f"{prefix}-cancel", "n_clicks"), State(f"{prefix}-job", "data"),
                  prevent_initial_call=True)
    def _cancel(_n, job_id):
        if job_id is not None:
            jobs.cancel(job_id)
        return "cancelling…"

