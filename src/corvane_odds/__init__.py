"""How good are these settings? Exact win chances of the plan Corvane plays, of the
estimators' model, a fast back-test, sweeps and the `corvane-odds` command."""
from .api import (BacktestResult, BudgetError, EstimatorOdds, PlanOdds, backtest, band95,
                  estimator_odds, plan_odds, wilson)
from .settings import Setting, SettingError, chip_floor, session_unit
from .sweeps import pick_shares, recommend, sweep

__all__ = ["BacktestResult", "BudgetError", "EstimatorOdds", "PlanOdds", "Setting", "SettingError",
           "backtest", "band95", "chip_floor", "estimator_odds", "pick_shares", "plan_odds",
           "recommend", "session_unit", "sweep", "wilson"]
