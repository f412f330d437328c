"""What the page's sections share: the setting they belong to and the poll
of a background job."""
import dash
from dash import Input, Output, State, no_update

from .. import data, jobs as jobmod
from ..layout import STOP_POLL, graph_style
from ..words import progress_text

# The first look at a fresh job waits this long for it, so a quick solve is
# drawn without a round trip through the poll.
FIRST_WAIT = 0.4

field_states = [State(f, "value") for f in data.FIELDS]


def next_tick(n_intervals):
    """The poll's max_intervals that lets it tick once more after this answer."""
    return (n_intervals or 0) + 1


def setting_id(s):
    """The name of a checked setting in the page's stores: two settings are
    the same setting exactly when their ids are equal."""
    return repr(data.setting_key(s))


def form_setting(values):
    return data.read_setting(dict(zip(data.FIELDS, values)))


def current_id(setting):
    """The id of the setting in the page's `setting` store, or None."""
    return None if not setting else setting["id"]


def background(app, jobs, prefix, starter_inputs, starter_states, start, draw, verb, figure_id,
               start_outputs=(), draw_outputs=(), failed=None):
    """The callbacks of a section whose work is one background job for the
    form's setting: start it (`start(*args)` gives the setting's id and the
    job's id, or None, and the start's other outputs), draw its progress and
    result (`draw(result)` gives the figure, the line naming the result's
    setting and the other outputs; `failed(error)`, where given, the other
    outputs of a job that failed), cancel it.

    One setting at a time: once the page has another setting (the `setting`
    store), the section's result for the earlier one goes (figure, its
    setting's line and the other outputs), and its running job is stopped."""
    # The poll is switched on by the first drawing of a job, never here:
    # two fresh drawings of one job would race.
    @app.callback([Output(f"{prefix}-job", "data")]
                  + [Output(o, p, allow_duplicate=True) for o, p in start_outputs],
                  starter_inputs, list(starter_states) + [State(f"{prefix}-job", "data")],
                  prevent_initial_call=True)
    def _start(*args):
        *args, previous = args
        sid, job_id, others = start(*args)
        # Nothing started (a bad value): what the section shows stays, and
        # still names the setting it belongs to.
        if job_id is None:
            return [no_update] + list(others)
        if previous is not None:
            # The section's earlier job is no longer waited for here (the same
            # running job, asked for again, is waited for once).
            jobs.release(previous["id"])
        return [{"id": job_id, "setting": sid}] + list(others)

    figure_outputs = [Output(figure_id, "figure"), Output(figure_id, "style"),
                      Output(f"{prefix}-setting", "children")]

    @app.callback([Output(f"{prefix}-progress", "children"),
                   Output(f"{prefix}-cancel", "disabled"),
                   Output(f"{prefix}-poll", "max_intervals")] + figure_outputs
                  + [Output(o, p, allow_duplicate=True) for o, p in draw_outputs],
                  Input(f"{prefix}-poll", "n_intervals"), Input(f"{prefix}-job", "data"),
                  Input("setting", "data"), prevent_initial_call=True)
    def _draw(n_intervals, ref, setting):
        keep = [no_update] * (3 + len(draw_outputs))
        cleared = [no_update, graph_style(figure_id, False), ""] + [""] * len(draw_outputs)
        fresh = dash.ctx.triggered_id == f"{prefix}-job"
        if dash.ctx.triggered_id == "setting":
            if ref is not None and ref["setting"] != current_id(setting):
                # Another setting's work: no longer waited for here (stopped
                # unless another page waits for it), and its result gone.
                jobs.release(ref["id"])
                return ["", True, STOP_POLL] + cleared
            # This section's job is the new setting's (its start came first).
            # The page keeps only the newest answer of a callback, so this one
            # draws the job as a fresh look would: the earlier look's answer
            # may have been dropped for it.
            fresh = True
        if ref is None:
            return ["", True, STOP_POLL] + keep
        job = jobs.get(ref["id"])
        if job is None:
            return ["the server no longer knows this job", True, STOP_POLL] + keep
        if fresh:
            job.wait(FIRST_WAIT)
        if job.state == jobmod.RUNNING:
            # A result of another setting is never shown while this one computes.
            return [progress_text(job, verb), False, next_tick(n_intervals)] + cleared
        if job.state == jobmod.DONE:
            fig, line, extras = draw(job.result)
            return ([progress_text(job, verb), True, STOP_POLL, fig,
                     graph_style(figure_id, True), line] + list(extras))
        if job.state == jobmod.FAILED and failed is not None:
            return ([progress_text(job, verb), True, STOP_POLL, no_update, no_update, no_update]
                    + list(failed(job.error)))
        return [progress_text(job, verb), True, STOP_POLL] + keep

    @app.callback(Output(f"{prefix}-progress", "children", allow_duplicate=True),
                  Input(f"{prefix}-cancel", "n_clicks"), State(f"{prefix}-job", "data"),
                  prevent_initial_call=True)
    def _cancel(_n, ref):
        if ref is not None:
            jobs.cancel(ref["id"])
        return "cancelling…"
