"""The simulated table behind the Mardell stand-in: chips, rounds, wheel, settlement."""
import itertools
import math
import random
from fractions import Fraction

import pytest

import Mardell
from corvane_workbench import simtable

CHIP_SETS = [
    (0.1, 0.5, 1, 5),
    (1, 5, 25),
    (0.2, 1),
    (0.25, 1),
    (0.2, 0.5),          # greedy makes 0.6 as 0.5 + nothing
    (0.1, 0.3, 0.4),     # greedy makes 0.6 as 0.4 + 0.1 + 0.1
    (0.5, 2, 7),
]


def brute_force(chip_cents, cents):
    """Fewest chips making `cents` exactly, trying every count of every chip
    (the smallest chip's count is what is left); None if impossible."""
    small, *larger = sorted(chip_cents)
    best = None
    for counts in itertools.product(*[range(cents // c + 1) for c in larger]):
        rest = cents - sum(k * c for k, c in zip(counts, larger))
        if rest >= 0 and rest % small == 0:
            n = sum(counts) + rest // small
            if best is None or n < best:
                best = n
    return best


def brute_force_range(chip_cents):
    """Amounts (cents) to check: up to eight largest chips, less where the search gets long;
    every multiple of the chips' common divisor, and one amount off that grid after each."""
    g = step = math.gcd(*chip_cents)
    limit = max(8 * max(chip_cents), 2000)
    larger = sorted(chip_cents)[1:]

    def work(lim):
        n = 1
        for c in larger:
            n *= lim // c + 1
        return n * (lim // step + 1)

    while work(limit) > 1_500_000:
        limit //= 2
    amounts = []
    for cents in range(0, limit + 1, step):
        amounts.append(cents)
        if g > 1:
            amounts.append(cents + max(1, g // 2))
    return amounts


def full_dp(chip_units, top):
    """Fewest chips for every amount 0..top (in the chips' units), by a plain table; None where impossible."""
    inf = float("inf")
    dp = [0] + [inf] * top
    for n in range(1, top + 1):
        dp[n] = min((dp[n - c] + 1 for c in chip_units if c <= n), default=inf)
    return [None if v == inf else v for v in dp]


def cents_of(value):
    return int(Fraction(str(value)) * 100)


def check_decomposition(chips, amount, combo):
    assert all(isinstance(k, int) and k > 0 for k in combo.values())
    assert all(any(key == c and type(key) is type(c) for c in chips) for key in combo)
    # Largest chip first.
    assert list(combo) == sorted(combo, reverse=True)
    assert sum(cents_of(v) * k for v, k in combo.items()) == cents_of(amount)


@pytest.mark.parametrize("chips", CHIP_SETS, ids=lambda c: "/".join(map(str, c)))
def test_find_best_combination_is_minimal_and_exact_against_brute_force(chips):
    maker = simtable.ChipMaker(chips)
    chip_cents = [cents_of(c) for c in chips]
    made = refused = 0
    for cents in brute_force_range(chip_cents):
        amount = round(cents / 100, 2)
        best = brute_force(chip_cents, cents)
        if best is None:
            with pytest.raises(ValueError, match="cannot make"):
                maker.combination(amount)
            refused += 1
            continue
        combo = maker.combination(amount)
        check_decomposition(chips, amount, combo)
        assert sum(combo.values()) == best, (amount, combo)
        made += 1
    assert made > 50 and refused > 0


@pytest.mark.parametrize("chips", CHIP_SETS, ids=lambda c: "/".join(map(str, c)))
def test_find_best_combination_on_large_stakes_matches_a_full_table(chips):
    # Recovery stakes run into thousands; the decomposition shortcuts large
    # amounts, so check those against a table built over every amount.
    maker = simtable.ChipMaker(chips)
    chip_cents = [cents_of(c) for c in chips]
    rng = random.Random(5)
    g = math.gcd(*chip_cents)
    top = 400000 // g
    table = full_dp([c // g for c in chip_cents], top)
    for units in [rng.randrange(0, top + 1) for _ in range(200)] + [top]:
        amount = round(units * g / 100, 2)
        if table[units] is None:
            with pytest.raises(ValueError):
                maker.combination(amount)
        else:
            combo = maker.combination(amount)
            check_decomposition(chips, amount, combo)
            assert sum(combo.values()) == table[units]


def test_find_best_combination_examples_greedy_gets_wrong():
    assert simtable.ChipMaker([0.2, 0.5]).combination(0.6) == {0.2: 3}
    assert simtable.ChipMaker([0.1, 0.3, 0.4]).combination(0.6) == {0.3: 2}
    assert simtable.ChipMaker([0.1, 0.5, 1, 5]).combination(7.7) == {5: 1, 1: 2, 0.5: 1, 0.1: 2}


@pytest.mark.parametrize("chips, amount", [
    ((0.2, 1), 0.3),          # below the common divisor's grid
    ((0.25, 1), 0.1),
    ((0.2, 0.5), 0.1),        # on the grid of 0.1 but not reachable
    ((0.2, 0.5), 0.3),
    ((1, 5, 25), 2.5),
    ((0.1, 0.5, 1, 5), 0.005),  # not a whole number of cents
    ((0.1, 0.5, 1, 5), -1.0),
    ((0.1, 0.5, 1, 5), "ten"),
])
def test_find_best_combination_refuses_what_the_chips_cannot_make(chips, amount):
    with pytest.raises(ValueError) as err:
        simtable.ChipMaker(chips).combination(amount)
    assert repr(amount) in str(err.value)


@pytest.mark.parametrize("chips", [(), (0, 1), (-1, 1), (1, 1.0), (0.001, 1)])
def test_table_refuses_bad_chip_sets(chips):
    with pytest.raises(ValueError):
        simtable.Table(chips=chips)


# --- rounds -----------------------------------------------------------------

@pytest.fixture
def table(tmp_path):
    lines = []
    t = simtable.Table(seed=11, chips=(0.1, 0.5, 1, 5), bankroll=100, data_dir=tmp_path,
                       dozen_max=20, out=lines.append, light_polls=2)
    t.lines = lines
    return t


def test_round_protocol_one_window_and_one_result_per_round(table):
    clock = table.clock
    assert table.can_i_bet() and table.window_open
    assert table.can_i_bet() and table.round_no == 1      # still the same window
    before = list(table.history)
    assert table.bet_time_closed() and not table.window_open
    assert table.bet_time_closed() and not table.window_open
    assert clock.now() == pytest.approx(table.window_seconds)
    assert table.history == before                          # no spin yet
    assert table.can_i_bet() and table.window_open           # waits for the spin, next window
    assert table.round_no == 2 and len(table.history) == len(before) + 1
    assert table.result_check() == table.history[-1]
    assert clock.now() == pytest.approx(table.window_seconds + table.spin_seconds)


def test_result_check_before_the_first_spin_gives_the_previous_result(table):
    pocket = table.result_check()
    assert isinstance(pocket, int) and 0 <= pocket <= 36


def test_wheel_uses_a_private_generator_and_repeats_by_seed(tmp_path):
    random.seed(99)
    state = random.getstate()

    def pockets(seed):
        t = simtable.Table(seed=seed, data_dir=tmp_path, out=None, max_idle_rounds=None)
        for _ in range(3000):
            t.bet_time_closed()
            t.can_i_bet()
        return t.history

    a, b, c = pockets(7), pockets(7), pockets(8)
    assert random.getstate() == state
    assert a == b and a != c
    assert set(a) == set(range(37))
    # Each pocket about 1/37 of 3001 draws (81): far outside 40..130 is a broken wheel.
    assert all(40 <= a.count(p) <= 130 for p in range(37))


def test_realtime_clock_waits_real_seconds(tmp_path):
    import time
    t = simtable.Table(seed=1, data_dir=tmp_path, out=None, clock=simtable.RealClock(),
                       window_seconds=0.05, spin_seconds=0.05)
    start = time.monotonic()
    t.bet_time_closed()
    t.can_i_bet()
    assert time.monotonic() - start >= 0.1


def test_virtual_clock_stands_in_for_the_time_module():
    clock = simtable.VirtualClock(start=1000.0)
    clock.sleep(0.2)
    clock.sleep(7)
    assert clock.time() == pytest.approx(1007.2)
    assert clock.strftime("%Y", clock.gmtime(0)) == "1970"
    with pytest.raises(ValueError):
        clock.sleep(-1)


def place(table, chip, *dozens, balance=None):
    table.click_at_base_unit(chip, table.bankroll if balance is None else balance, 100)
    for d in dozens:
        table.click_on_twelve(d)


@pytest.mark.parametrize("pocket, returned", [
    (5, 3.0), (12, 3.0), (13, 3.0), (24, 3.0), (25, 0.0), (36, 0.0), (0, 0.0), (-1, 0.0), (40, 0.0),
])
def test_settlement_pays_a_dozen_two_to_one(table, pocket, returned):
    place(table, 1, 1, 2)
    assert table.bankroll == 98.0
    table.settle(pocket)
    assert table.bankroll == 98.0 + returned
    assert table.rounds[-1]["returned"] == round(returned * 100)
    assert table.stakes == {1: 0, 2: 0, 3: 0}


def test_bankroll_is_exact_in_cents_over_many_rounds(tmp_path):
    t = simtable.Table(seed=3, chips=(0.1, 0.5, 1, 5), bankroll=100, data_dir=tmp_path, out=None)
    exact = Fraction(100)
    for _ in range(500):
        t.can_i_bet()
        place(t, 0.1, 1, 1, 1, 3)           # 0.3 on dozen 1, 0.1 on dozen 3
        exact -= Fraction(4, 10)
        t.bet_time_closed()
        t.can_i_bet()
        dz = simtable.dozen_of_pocket(t.history[-1])
        exact += {1: Fraction(9, 10), 3: Fraction(3, 10)}.get(dz, 0)
    assert t.bankroll == float(exact)
    assert not t.balance_mismatches and not t.refused


def test_chips_are_refused_when_closed_above_the_maximum_or_without_money(tmp_path):
    lines = []
    t = simtable.Table(seed=1, chips=(1, 5), bankroll=12, dozen_max=10, data_dir=tmp_path,
                       out=lines.append)
    place(t, 5, 1, 1, 1)                    # the third 5 would pass the maximum of 10
    assert t.stakes[1] == 1000 and t.bankroll == 2.0
    place(t, 5, 2)                          # 2.0 left: not enough for a 5
    assert t.bankroll == 2.0
    t.bet_time_closed()
    place(t, 1, 3, balance=12)
    assert t.stakes[3] == 0 and t.bankroll == 2.0
    assert [r[3] for r in t.refused] == ["above the dozen maximum of 10", "not enough money",
                                         "bets are closed"]
    assert sum("refused" in line for line in lines) == 3


def test_click_errors_are_host_exceptions(table):
    with pytest.raises(RuntimeError, match="no chip"):
        table.click_on_twelve(1)
    with pytest.raises(ValueError, match="no chip of 2"):
        table.click_at_base_unit(2, 100, 100)
    place(table, 1)
    for bad in (0, 4, -1, None):
        with pytest.raises(ValueError, match="no dozen"):
            table.click_on_twelve(bad)


def test_table_notes_a_plugin_balance_that_differs_from_its_bankroll(table):
    place(table, 1, 1, 2)
    table.click_at_base_unit(0.5, 100, 100)     # still 100 before this round's chips: fine
    table.click_at_base_unit(0.5, 99.5, 100)    # wrong
    assert table.balance_mismatches == [(1, 99.5, 100.0)]


def test_bankroll_taken_from_the_first_chip_selection_when_not_set(tmp_path):
    t = simtable.Table(seed=1, data_dir=tmp_path, out=None)
    assert t.bankroll is None
    t.click_at_base_unit(1, 250, 250)
    t.click_on_twelve(2)
    assert t.bankroll == 249.0


def test_table_closes_after_its_last_round(tmp_path):
    t = simtable.Table(seed=1, data_dir=tmp_path, out=None, max_rounds=3)
    for _ in range(3):                   # three rounds are dealt and settled
        t.bet_time_closed()
        t.can_i_bet()
    assert len(t.rounds) == 3
    t.bet_time_closed()
    with pytest.raises(simtable.TableClosed, match="after 3 rounds"):
        t.can_i_bet()


def test_table_closes_on_a_player_who_no_longer_bets(tmp_path):
    t = simtable.Table(seed=1, bankroll=100, data_dir=tmp_path, out=None, max_idle_rounds=3)
    for _ in range(5):                   # bets keep the table going
        place(t, 1, 1)
        t.bet_time_closed()
        t.can_i_bet()
    for _ in range(3):
        t.bet_time_closed()
        t.can_i_bet()
    t.bet_time_closed()
    with pytest.raises(simtable.TableClosed, match="3 rounds in a row without a bet"):
        t.can_i_bet()


def test_light_mute_and_speech_are_visible(table):
    assert [table.is_light() for _ in range(4)] == [True, True, False, False]
    table.mute()
    table.speak_message()
    assert table.lines[:4] == ["[table] is_light -> True"] * 2 + ["[table] is_light -> False"] * 2
    assert table.lines[4].startswith("[table] mute")
    assert table.lines[5].startswith('[table] speaks: "')
    assert table.mute_calls == 1 and len(table.spoken) == 1


@pytest.mark.parametrize("seconds, text", [
    (0, "0:00:00"), (59, "0:00:59"), (60, "0:01:00"), (3599, "0:59:59"), (3600, "1:00:00"),
    (3725, "1:02:05"), (90061, "25:01:01"),
])
def test_format_time(seconds, text):
    assert Mardell.format_time(seconds) == text


def test_typed_results_settle_the_round(tmp_path):
    class Dialog:
        answers = ["17", "oops", "3"]

        def askstring(self, title, prompt):
            return self.answers.pop(0)

    t = simtable.Table(seed=1, bankroll=100, data_dir=tmp_path, out=None, manual_results=True)
    relay = simtable.PromptRelay(Dialog(), t)
    place(t, 1, 2, 3)
    t.bet_time_closed()
    t.can_i_bet()                            # spun: waits for the typed result
    assert t.rounds == []
    assert relay.askstring("Input", "Enter the result:") == "17"
    assert t.history[-1] == 17 and t.bankroll == 101.0
    t.bet_time_closed()
    t.can_i_bet()
    # Not a pocket: asked again, and only the pocket typed then settles the round.
    assert relay.askstring("Input", "Enter the result:") == "3"
    assert Dialog.answers == [] and len(t.rounds) == 2 and t.history[-1] == 3


class TestMardellModule:
    @pytest.fixture(autouse=True)
    def fresh(self, monkeypatch):
        monkeypatch.setattr(Mardell, "_table", None)

    def test_chips_without_a_table_follow_base_units(self, monkeypatch):
        assert Mardell.get_base_units("c", "t", "EUR") == [0.1, 0.5, 1, 5]
        monkeypatch.setattr(Mardell, "BASE_UNITS", [1, 5, 25])
        assert Mardell.get_base_units("c", "t", "EUR") == [1, 5, 25]
        assert Mardell._table is None

    def test_configure_sets_chips_smallest_first_and_the_dozen_maximum(self, tmp_path):
        Mardell.configure(chips=[5, 1, 25], dozen_max=300, data_dir=tmp_path, out=None)
        assert Mardell.get_base_units("c", "t", "EUR") == [1, 5, 25]
        maxima = Mardell.max_bets("c", "t")
        assert len(maxima) == 7 and maxima[5] == 300
        assert Mardell.find_best_combination("c", "t", "EUR", 31.0, "v") == {25: 1, 5: 1, 1: 1}

    def test_operations_take_the_host_arguments(self, tmp_path):
        t = Mardell.configure(seed=2, bankroll=50, data_dir=tmp_path, out=None)
        assert Mardell.can_I_bet("c", "t") is True
        Mardell.click_at_base_unit("c", "t", "EUR", 0.5, 50, 50, "v")
        Mardell.click_on_twelve("c", "t", 3)
        assert Mardell.bet_time_closed("c", "t") is True
        assert Mardell.can_I_bet("c", "t") is True
        assert Mardell.result_check("c", "t", 1) == t.history[-1]
        assert t.rounds[-1]["stakes"] == {1: 0, 2: 0, 3: 50}
