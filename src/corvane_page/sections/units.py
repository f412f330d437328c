"""The win chance against base unit, both models: the plan's curve over the
best unit's candidates, whose maximum is the best unit."""
from dash import Input

from .. import data
from ..figures import units_figure
from ..words import amount, for_setting
from .common import background, field_states, form_setting, setting_id


def model_note(res):
    """Why the host's model falls to 0 for the larger units."""
    s = res["setting"]
    zero = [r["base_unit"] for r in res["rows"] if r["estimator"] == 0]
    if not zero:
        return ""
    return (f"The host's model stakes 16 units a spin (six straight-up numbers and two "
            f"six-lines) and places no stake that could take the balance more than the max "
            f"loss {amount(s['max_loss'])} below its start: from a unit of "
            f"{amount(min(zero))} it can never bet, and its chance is 0.")


def register(app, jobs):
    def start_units(_n, *values):
        try:
            s = form_setting(values)
        except data.FieldError:
            return None, None, []
        return setting_id(s), jobs.start("units", data.setting_key(s),
                                         lambda job: data.units_curve(s, job)).id, []

    background(app, jobs, "units", [Input("units-compute", "n_clicks")], field_states,
               start_units,
               lambda res: (units_figure(res), for_setting(res["setting"]), [model_note(res)]),
               "computing", "units-chart", draw_outputs=[("units-note", "children")])
