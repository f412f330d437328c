"""Budgets that tell the truth, the API's one shape, and the core's own argument checks.

Every budget failure and every value out of range is a one-line error of a
documented type (SettingError, BudgetError for a budget), never a MemoryError or
a traceback from deep inside; a run that falls back says why.
"""
import json
import os
import time

import pytest

import corvane_odds
from corvane_odds import _core, api, cli
from corvane_odds.settings import Setting, SettingError

SANITIZED = bool(os.environ.get("CORVANE_SANITIZED"))
CHIPS = (0.1, 0.5, 1, 5)
PLAN = (1, 100, 50, 50, list(CHIPS), 1000)


def one_line(e):
    text = str(e)
    assert text and "\n" not in text
    return text


# ---------------------------------------------------------------------------
# The estimators' chain under the same budget rules as the plan's.
# ---------------------------------------------------------------------------

NO_FALLBACK = "no back-test to fall back to"


@pytest.mark.parametrize("args, budget, says, api_says", [
    # States counted past the budget while the chain is built.
    ((0.01, 1000, 500, 500), dict(max_states=10_000), "needs at least 10001 states", NO_FALLBACK),
    ((0.01, 1000, 500, 500), dict(max_bytes=10**6), "the estimators' chain needs at least",
     NO_FALLBACK),
    # Wins that round to nothing: one large cycle whose band would not fit
    # (a MemoryError once), sized before the solve; the settings refuse such
    # a unit before the core is asked.
    ((0.0004, 100, 50, 50), {}, "the estimators' chain needs 113622 states",
     "base unit must be at least 0.01"),
])
def test_the_estimators_chain_refuses_over_budget(args, budget, says, api_says):
    with pytest.raises(_core.BudgetExceeded) as info:
        _core.estimator_chain(*args, **budget)
    assert says in one_line(info.value)
    e = info.value
    assert isinstance(e.states, int) and isinstance(e.bytes, int)
    assert e.bytes > e.max_bytes or e.states > e.max_states
    with pytest.raises(SettingError, match=api_says) as info:
        corvane_odds.estimator_odds(*args, **budget)
    one_line(info.value)


def test_the_estimators_chain_within_its_budget_is_unchanged():
    d = _core.estimator_chain(0.01, 1000, 500, 500)
    assert d == _core.estimator_chain(0.01, 1000, 500, 500, max_states=d["states"],
                                      max_bytes=1e9)
    with pytest.raises(_core.BudgetExceeded):
        _core.estimator_chain(0.01, 1000, 500, 500, max_states=d["states"] - 1)


def test_the_estimator_command_refuses_in_one_line(capsys):
    with pytest.raises(SystemExit) as e:
        cli.main(["estimator", "--base-unit", "0.01", "--balance", "1000", "--goal", "500",
                  "--max-loss", "500", "--max-states", "1000"])
    assert e.value.code == 2
    err = capsys.readouterr().err
    assert "the estimators' chain needs" in err and "over its budget of 1000 states" in err
    assert "Traceback" not in err and err.count("\n") == 1


# ---------------------------------------------------------------------------
# BudgetExceeded's figures: Python ints, never a cast out of range.
# ---------------------------------------------------------------------------

def test_budget_figures_of_a_huge_setting_are_exact_ints():
    with pytest.raises(_core.BudgetExceeded) as info:
        _core.plan_chain(0.01, 1e12, 1e12, 1e12, [0.01], None)
    e = info.value
    # The count stops just past the budget: a lower bound, said as one.
    assert isinstance(e.states, int) and isinstance(e.bytes, int)
    assert e.states > 5 * 10**6 and e.bytes > e.states
    assert f"needs at least {e.states} states and {e.bytes} bytes" in str(e)
    one_line(e)


# ---------------------------------------------------------------------------
# The back-test: memory that does not grow with the sessions, a time limit,
# bounded sessions and threads.
# ---------------------------------------------------------------------------

def test_backtest_keeps_tallies_not_sessions():
    small = _core.backtest(*PLAN, 2000, 1, 2)
    large = _core.backtest(*PLAN, 200000, 1, 2)
    assert "net" not in large and large["sessions"] == 200000
    # One entry per distinct value: a hundred times the sessions, not a hundred
    # times the entries.
    entries = {name: len(large[name][0]) // 8 for name in
               ("final_cents", "drawdown_cents", "staked_cents", "length_hist")}
    for name, n in entries.items():
        assert n < 3 * (len(small[name][0]) // 8) and n < 5000, (name, n)


def test_backtest_tallies_over_their_bytes_are_refused():
    with pytest.raises(_core.BudgetExceeded, match="the back-test's tallies need more than"):
        _core.backtest(*PLAN, 100000, 1, 2, max_bytes=2000)
    with pytest.raises(api.BudgetError, match="tallies") as info:
        corvane_odds.backtest(*PLAN, sessions=100000, max_bytes=2000)
    one_line(info.value)
    with pytest.raises(_core.BudgetExceeded, match="per-session figures"):
        _core.backtest(*PLAN, 10**6, 1, 2, per_session=True, max_bytes=10**6)


# Sessions of a unit of a cent far from both limits: far longer than any test waits.
ENDLESS = (0.01, 10**6, 10**5, 5 * 10**5, [0.01], None)


def test_backtest_stops_at_its_time_limit_with_whole_sessions():
    started = time.monotonic()
    d = _core.backtest(1, 100, 50, 50, list(CHIPS), 1000, 10**11, 5, 2, max_seconds=0.3)
    spent = time.monotonic() - started
    assert d["timed_out"] and 0 < d["sessions"] < 10**11
    assert d["won"] + d["table_limit"] + d["tied"] + d["lost"] == d["sessions"]
    assert sum(_core_counts(d["length_hist"])) == d["sessions"]
    assert spent < 30
    with pytest.raises(api.BudgetError, match="no session of the back-test ended"):
        corvane_odds.backtest(*ENDLESS, sessions=100, threads=2, max_seconds=0.2)


def _core_counts(pair):
    from corvane_odds import _engine
    return _engine.histogram(pair)[1].tolist()


def test_a_fallback_honours_the_time_budget():
    # The default table over a tiny state budget, asked for a precision that
    # would take billions of its short sessions: the time budget decides how
    # many are played. Short sessions keep whole blocks of them finishing
    # however loaded the machine is.
    budget = 2.0
    started = time.monotonic()
    r = corvane_odds.plan_odds(1, 100, 20, 50, max_states=1000, precision=0.001,
                               max_seconds=budget, threads=4, solve="chain")
    spent = time.monotonic() - started
    assert r.method == "back-test"
    assert "over its budget of 1000 states" in r.reason
    assert f"the time budget of {budget:g} s held {r.sessions} of the" in r.reason
    assert 0 < r.sessions == r.backtest.sessions
    assert spent < budget + 10
    # By default the zone solve answers every figure exactly past the chain's
    # budget, and the distributions' back-test gets the time left.
    started = time.monotonic()
    r = corvane_odds.plan_odds(1, 100, 20, 50, max_states=1000, precision=0.001,
                               max_seconds=budget, threads=4)
    spent = time.monotonic() - started
    assert (r.method, r.distributions) == ("exact", "back-test")
    assert r.won == pytest.approx(corvane_odds.plan_odds(1, 100, 20, 50).won, abs=1e-12)
    assert "over its budget of 1000 states" in r.reason and "zone solve" in r.reason
    assert f"the session lengths from a back-test of {r.sessions} sessions" in r.reason
    if r.sessions < api.LENGTH_SESSIONS:
        assert f"the time budget of {budget:g} s held no more" in r.reason
    assert 0 < r.sessions == r.backtest.sessions
    assert spent < budget + 10


@pytest.mark.parametrize("kwargs, says", [
    (dict(threads=257), "threads must be a whole number from 1 to 256, not 257"),
    (dict(threads=0), "threads must be a whole number from 1 to 256, not 0"),
    (dict(sessions=10**12 + 1), "sessions must be a whole number from 1 to 1e12"),
    (dict(sessions=0), "sessions must be a whole number from 1 to 1e12, not 0"),
    (dict(sessions=10.0), "sessions must be"),
])
def test_backtest_arguments_out_of_range(kwargs, says):
    args = dict(sessions=10, seed=1, threads=1) | kwargs
    with pytest.raises(SettingError, match=says) as info:
        corvane_odds.backtest(1, 100, 50, 50, **args)
    one_line(info.value)


@pytest.mark.parametrize("call, says", [
    (lambda: _core.backtest(*PLAN, 10, 1, 257), r"threads must be from 0 \(one per core\) to 256"),
    (lambda: _core.backtest(*PLAN, 10**12 + 1, 1), "sessions must be from 0 to 1e12"),
    (lambda: _core.backtest(*PLAN, 10**30, 1), "sessions must be from 0 to 1e12"),
    (lambda: _core.backtest(*PLAN, 10, 1, per_session=True, max_seconds=1.0), "per_session"),
    (lambda: _core.estimator_chain(1, 100, 50, 50, max_states=0), "max_states must be positive"),
])
def test_core_backtest_arguments_out_of_range(call, says):
    with pytest.raises(ValueError, match=says):
        call()


@pytest.mark.parametrize("argv, says", [
    (["backtest", "--threads", "2000"], "threads must be a whole number from 1 to 256"),
    (["backtest", "--sessions", "10000000000000"], "sessions must be a whole number from 1"),
    (["backtest", "--seed", "-7"], "seed must not be negative, not -7"),
    (["plan", "--seed", "18446744073709551616"], "seed must be at most 2^64 - 1"),
    (["backtest", "--sessions", "100000", "--max-bytes", "2000"], "tallies need more than"),
])
def test_cli_refuses_in_one_line_before_any_work(capsys, argv, says):
    with pytest.raises(SystemExit) as e:
        cli.main(argv)
    assert e.value.code == 2
    err = capsys.readouterr().err
    assert says in err and "Traceback" not in err


def test_max_bytes_reaches_the_plan_chain(capsys):
    argv = ["plan", "--base-unit", "1", "--balance", "1000", "--goal", "200", "--max-loss", "500",
            "--precision", "2", "--json"]
    assert cli.main([*argv, "--max-bytes", "10000000"]) == 0
    plan = json.loads(capsys.readouterr().out)["plan"]
    # Past the whole chain's bytes, the zone solve (a few MB) answers exactly;
    # only the length is a back-test's.
    assert plan["method"] == "exact" and plan["methods"]["length"] == "back-test"
    assert plan["distributions"] == "back-test"
    assert "over its budget of 5000000 states and 10000000 bytes" in plan["reason"]
    assert plan["held"]["bytes"] <= 10000000
    # The fallback's tallies count against the same bytes: too few for them is told.
    with pytest.raises(SystemExit):
        cli.main([*argv, "--max-bytes", "1000"])
    assert "the back-test's tallies need more than" in capsys.readouterr().err


def test_max_bytes_lets_max_states_pass_the_old_gigabyte():
    with pytest.raises(_core.BudgetExceeded) as info:
        _core.plan_chain(1, 4000, 500, 2000, list(CHIPS), 1000, max_states=10**8)
    assert info.value.max_bytes == 1e9 and info.value.bytes > 1e9
    # With the bytes raised too the solve starts (stopped at its first report).
    with pytest.raises(Started):
        _core.plan_chain(1, 4000, 500, 2000, list(CHIPS), 1000, max_states=10**8,
                         max_bytes=10**12, progress=stop_at_once)


class Started(Exception):
    pass


def stop_at_once(share):
    raise Started


# ---------------------------------------------------------------------------
# The API in one shape: fractions for both models, a Setting passed as setting=,
# the unit the core played.
# ---------------------------------------------------------------------------

def test_both_models_give_fractions_and_the_json_gives_points(capsys):
    plan = corvane_odds.plan_odds(1, 100, 50, 50)
    est = corvane_odds.estimator_odds(1, 100, 50, 50)
    for p in (plan.won, est.won, *est.band95):
        assert 0 < p < 1
    assert est.band95[0] < est.won < est.band95[1]
    assert est.to_dict()["won"] == 100 * est.won
    assert est.to_dict()["band95"] == [100 * b for b in est.band95]
    assert cli.main(["compare", "--json"]) == 0
    rows = json.loads(capsys.readouterr().out)["compare"]["units"]
    assert all(r["estimator_band95"][0] < r["estimator_won"] < r["estimator_band95"][1]
               for r in rows if 0 < r["estimator_won"] < 100)


def test_a_setting_is_passed_by_name():
    s = Setting(0.25, 100, 20, 50)
    by_name = corvane_odds.plan_odds(setting=s)
    assert by_name.won == corvane_odds.plan_odds(0.25, 100, 20, 50).won
    assert by_name.unit == 0.2 and by_name.setting is s
    assert corvane_odds.estimator_odds(setting=s).won == corvane_odds.estimator_odds(
        0.25, 100, 20, 50).won
    bt = corvane_odds.backtest(setting=s, sessions=1000, threads=1)
    assert bt.unit == 0.2 and bt.setting is s
    with pytest.raises(TypeError, match="setting="):
        corvane_odds.plan_odds(s, None, None, None)
    with pytest.raises(TypeError, match="not both"):
        corvane_odds.backtest(1, 100, 20, 50, setting=s)
    with pytest.raises(TypeError, match="must be a Setting"):
        corvane_odds.estimator_odds(setting=(1, 100, 20, 50))


def test_the_unit_is_the_cores_and_checked(monkeypatch):
    from corvane_odds import _engine
    real = _engine.plan

    def other_unit(*args, **kwargs):
        raw = real(*args, **kwargs)
        raw["unit"] = 0.3
        return raw

    monkeypatch.setattr(_engine, "plan", other_unit)
    with pytest.raises(RuntimeError, match="the core plays a unit of 0.3 where the setting gives 1"):
        corvane_odds.plan_odds(1, 100, 50, 50)


@pytest.mark.parametrize("unit, chips, want", [(2, [1, 5], int), (1, [0.1, 0.5], float)])
def test_the_unit_keeps_the_sessions_type(unit, chips, want):
    r = corvane_odds.plan_odds(unit, 100, 20, 50, chips)
    bt = corvane_odds.backtest(unit, 100, 20, 50, chips, sessions=100, threads=1)
    assert type(r.unit) is want and type(bt.unit) is want and r.unit == bt.unit


# ---------------------------------------------------------------------------
# The core refuses what the settings refuse, in the same words.
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("index, value, core_says, settings_says", [
    (1, 0, "initial_balance must be positive", "balance must be positive"),
    (1, -0.5, "initial_balance must be positive", "balance must be positive"),
    # The settings put chips in order and refuse a repeat; the core, which
    # only ever gets the settings' chips, refuses anything else.
    (4, [0.5, 0.1], "chip values must be given smallest first, each once", None),
    (4, [1, 5, 2], "chip values must be given smallest first, each once", None),
    (4, [0.5, 0.5, 1], "chip values must be given smallest first, each once",
     "chip value 0.5 is given twice"),
])
def test_the_core_refuses_what_the_settings_refuse(index, value, core_says, settings_says):
    args = list(PLAN)
    args[index] = value
    with pytest.raises(ValueError, match=core_says):
        _core.plan_chain(*args)
    with pytest.raises(ValueError, match=core_says):
        _core.backtest(*args, 10, 1)
    if index < 4:
        with pytest.raises(ValueError, match=core_says):
            _core.estimator_chain(*args[:4])
    if settings_says is None:
        assert list(Setting(*args).chips) == sorted(value)
    else:
        with pytest.raises(SettingError, match=settings_says):
            Setting(*args)


@pytest.mark.parametrize("budget, says", [
    (dict(precision=0), "precision must be a positive number, not 0"),
    (dict(precision=-1), "precision must be a positive number, not -1"),
    (dict(max_seconds=float("nan")), "max seconds must be a positive number, not nan"),
    (dict(max_seconds=0), "max seconds must be a positive number"),
    (dict(max_states=0), "max states must be a positive number"),
    (dict(max_bytes=float("inf")), "max bytes must be a positive number, not inf"),
])
def test_the_budget_itself_is_checked(budget, says):
    with pytest.raises(SettingError, match=says) as info:
        corvane_odds.plan_odds(1, 100, 50, 50, **budget)
    one_line(info.value)
    # No time limit at all is a budget too.
    assert corvane_odds.plan_odds(1, 100, 50, 50, max_seconds=float("inf")).method == "exact"


def test_exact_figures_survive_a_distributions_back_test_with_no_time_left(monkeypatch):
    # The zone solve takes the whole time budget: the figures stay exact, the
    # distributions are left out and the reason says why.
    from corvane_odds import api

    def no_time(*args, **kwargs):
        raise api.BudgetError("no session of the back-test ended within its time budget")
    monkeypatch.setattr(api, "length_backtest", no_time)
    r = corvane_odds.plan_odds(1, 100, 20, 50, max_states=1000)
    assert (r.method, r.distributions, r.length_quantiles) == ("exact", None, {})
    assert "no session lengths" in r.reason
    assert r.won == pytest.approx(corvane_odds.plan_odds(1, 100, 20, 50).won, abs=1e-12)
    assert "length_quantiles" not in r.exact_figures
