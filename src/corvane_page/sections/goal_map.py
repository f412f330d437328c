"""The goal x max-loss map: the best unit per cell."""
from dash import Input, State

from .. import data
from ..figures import map_figure
from .common import background, field_states, form_setting


def register(app, jobs):
    def start_map(_n, goals_text, losses_text, *values):
        try:
            s = form_setting(values)
        except data.FieldError as e:
            return None, [str(e), ""]
        default_goals, default_losses = data.default_map_axes(s)
        try:
            goals = data.parse_list("goals", goals_text) if (goals_text or "").strip() \
                else default_goals
            losses = data.parse_list("max losses", losses_text) if (losses_text or "").strip() \
                else default_losses
            for g in goals:
                for ml in losses:
                    data.Setting(s.chips[0], s.balance, g, ml, s.chips, s.dozen_max)
        except data.SettingError as e:
            return None, ["", str(e)]
        key = (data.setting_key(s), tuple(goals), tuple(losses))
        return jobs.start("map", key, lambda job: data.goal_loss_map(s, goals, losses, job)).id, \
            ["", ""]

    background(app, jobs, "map", [Input("map-compute", "n_clicks")],
               [State("map-goals", "value"), State("map-losses", "value")] + field_states,
               start_map, lambda res: (map_figure(res), []), "computing", "map-chart",
               start_outputs=[("setting-error", "children"), ("map-error", "children")])
