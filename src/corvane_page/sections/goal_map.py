"""The goal x max-loss map: the best unit per cell, from the same candidates
as the best unit's, and its chance of Won in the cell."""
from dash import Input, State

from .. import data
from ..figures import map_figure
from ..words import for_setting
from .common import background, field_states, form_setting, setting_id


def register(app, jobs):
    def start_map(_n, goals_text, losses_text, *values):
        try:
            s = form_setting(values)
        except data.FieldError:
            return None, None, [""]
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
            return None, None, [str(e)]
        key = (data.setting_key(s), tuple(goals), tuple(losses))
        return setting_id(s), jobs.start(
            "map", key, lambda job: data.goal_loss_map(s, goals, losses, job)).id, [""]

    background(app, jobs, "map", [Input("map-compute", "n_clicks")],
               [State("map-goals", "value"), State("map-losses", "value")] + field_states,
               start_map, lambda res: (map_figure(res), for_setting(res["setting"]), []),
               "computing", "map-chart", start_outputs=[("map-error", "children")])
