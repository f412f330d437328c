"""How good are these settings? Exact win chances of the plan Corvane plays, of the
estimators' model, a fast back-test, sweeps and the `corvane-odds` command.

The names below are imported on first use: `import corvane_odds.settings` (pure
Python) loads no numpy, so the workbench and the plug-in's own users can check
a setting without the tools' libraries installed.
"""
import importlib
from typing import TYPE_CHECKING

# Where each public name lives.
_SOURCES = {
    "BacktestResult": "api", "BudgetError": "api", "EstimatorOdds": "api", "PlanOdds": "api", "backtest": "api",
    "band95": "api", "estimator_odds": "api", "plan_odds": "api", "wilson": "api",
    "Setting": "settings", "SettingError": "settings", "chip_floor": "settings",
    "session_unit": "settings",
    "pick_shares": "sweeps", "recommend": "sweeps", "sweep": "sweeps",
}

__all__ = sorted(_SOURCES)

if TYPE_CHECKING:
    from .api import (BacktestResult, BudgetError, EstimatorOdds, PlanOdds, backtest, band95,
                      estimator_odds, plan_odds, wilson)
    from .settings import Setting, SettingError, chip_floor, session_unit
    from .sweeps import pick_shares, recommend, sweep


def __getattr__(name):
    try:
        source = _SOURCES[name]
    except KeyError:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}") from None
    value = getattr(importlib.import_module(f".{source}", __name__), name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(__all__))
