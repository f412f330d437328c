"""The win chance against base unit, both models."""
from dash import Input

from .. import data
from ..figures import units_figure
from .common import background, field_states, form_setting


def register(app, jobs):
    def start_units(_n, *values):
        try:
            s = form_setting(values)
        except data.FieldError as e:
            return None, [str(e)]
        return jobs.start("units", data.setting_key(s),
                          lambda job: data.units_curve(s, job)).id, [""]

    background(app, jobs, "units", [Input("units-compute", "n_clicks")], field_states,
               start_units, lambda res: (units_figure(res), []), "computing", "units-chart",
               start_outputs=[("setting-error", "children")])
