"""The live session written plainly in Python, as a reference for Corvane_Strategy.

Tests bind the same names as the extension module's namespace (Mardell, time,
tk, datetime, Live_Graph, simpledialog, test, and optionally print) on this
module, run both on the same scripted host, and compare what the host saw.
Written straight from the behaviour description, with the same fixes as the
extension: a stuck session ends, one result settles a bet once, the hidden
Tk root is destroyed after each prompt, the report's sender is a constant.
"""

import math

import time
import tkinter as tk
from datetime import datetime
from tkinter import simpledialog

Mardell = None
Live_Graph = None
test = 0

SENDER_ADDRESS = "corvane@localhost"


def Corvane_Strategy(casino, table, currency, base_unit, initial_balance, goal, max_loss,
                     number, to_addr, version, liveStats):
    # ---- constants and helpers ----
    DEBUG = True

    def dbg(msg):
        if DEBUG:
            print(f"[Corvane] {msg}")

    MAX_INDEX = {
        "straight_up": 0,
        "split": 1,
        "street": 2,
        "corner": 3,
        "double_street": 4,
        "dozen_or_column": 5,
        "even_chance": 6,
    }

    try:
        min_chip = Mardell.get_base_units(casino, table, currency)[0]
    except Exception:
        min_chip = 0.01

    def normalize_result(x):
        try:
            return int(x)
        except Exception:
            return -1

    def dozen_of(n):
        if n == 0:
            return 0
        if 1 <= n <= 12:
            return 1
        if 13 <= n <= 24:
            return 2
        if 25 <= n <= 36:
            return 3
        return -1

    def other_two_dozens(open_dz):
        if open_dz == 1:
            return 2, 3
        if open_dz == 2:
            return 1, 3
        if open_dz == 3:
            return 1, 2
        return None, None

    def dozen_limit_ok(stake_each):
        try:
            lim = Mardell.max_bets(casino, table)[MAX_INDEX["dozen_or_column"]]
            return bool(round(float(stake_each), 2) <= lim)
        except Exception:
            return True

    def chip_floor(x):
        x = float(x)
        if min_chip <= 0:
            return round(x, 2)
        k = math.floor((x + 1e-9) / min_chip)
        return round(k * min_chip, 2)

    def build_recovery_multipliers(n=12):
        mults = [3]
        for _ in range(n - 1):
            mults.append(3 * mults[-1] + 2)
        return mults

    UNIT = chip_floor(float(max(base_unit, min_chip)))
    if UNIT <= 0:
        UNIT = min_chip
    REC_M = build_recovery_multipliers(12)

    def recovery_each(level):
        idx = max(0, min(level, len(REC_M) - 1))
        return chip_floor(float(REC_M[idx] * UNIT))

    def place_dozens(amount_each, d1, d2):
        amt = round(float(amount_each), 2)
        if amt <= 0:
            return
        for d in (d1, d2):
            unit_counts = Mardell.find_best_combination(casino, table, currency, amt, version)
            for bu, cnt in unit_counts.items():
                Mardell.click_at_base_unit(casino, table, currency, bu, balance,
                                           initial_balance, version)
                for _ in range(cnt):
                    Mardell.click_on_twelve(casino, table, d)
                    time.sleep(0.05)

    # ---- session variables ----
    start_time = time.time()
    label = "Corvane"
    balance = round(initial_balance, 2)
    session_high = balance
    max_loss = round(max_loss, 2)
    goal = round(goal, 2)
    spin = 1
    spins = []
    balances = []
    current_open_dz = None
    current_open_streak = 0
    wait_after_zero = False
    wait_after_triple_break = False
    recovery_plan_level = 0
    plan_state = "BASE"
    pending_recovery = False
    force_recovery_after_wait = False
    graph_bet_value = 0.0
    mute_called = False
    message_told = False
    placed_bet = False
    bet_each = 0.0
    bet_open_dz = None
    bet_tag = ""
    no_stake_possible = False

    if liveStats:
        live_graph = Live_Graph.LiveGraph("Live Stats", label, "assets/Mardell_logo.ico",
                                          initial_balance)
        live_graph.update_graph(label, [0], [initial_balance], 0)
        live_graph.keep_alive()

    def betting_step():
        nonlocal placed_bet, bet_each, bet_open_dz, bet_tag, graph_bet_value, balance
        nonlocal force_recovery_after_wait, no_stake_possible
        placed_bet = False
        bet_each = 0.0
        bet_open_dz = None
        bet_tag = ""
        graph_bet_value = 0.0

        should_bet = (current_open_dz in (1, 2, 3) and not wait_after_zero
                      and not wait_after_triple_break)
        effective_mode = "BASE"
        if should_bet:
            if force_recovery_after_wait or (pending_recovery and current_open_streak == 2):
                effective_mode = "RECOVERY"
        stake_each = 0.0
        refused = None
        if should_bet:
            if effective_mode == "BASE":
                stake_each = chip_floor(float(UNIT))
                bet_tag = "BASE"
            else:
                stake_each = recovery_each(recovery_plan_level)
                bet_tag = f"RECOVERY({recovery_plan_level + 1})"
            total_stake = round(2 * stake_each, 2)
            graph_bet_value = total_stake
            if stake_each <= 0:
                refused = "zero"
            elif not dozen_limit_ok(float(stake_each)):
                refused = "dozen maximum"
            elif balance - total_stake < initial_balance - max_loss:
                refused = "loss limit"
            if refused:
                should_bet = False

        each = round(stake_each, 2)
        dbg(f"spin={spin} open_dz={current_open_dz} streak={current_open_streak} "
            f"wait0={wait_after_zero} waitTriple={wait_after_triple_break} "
            f"plan_state={plan_state} pending_recovery={pending_recovery} "
            f"force_recovery_after_wait={force_recovery_after_wait} "
            f"planLevel={recovery_plan_level} bet={bet_tag} each={each}")

        if not should_bet:
            dbg("SIT OUT this spin.")
            graph_bet_value = 0.0
            if refused and (effective_mode == "BASE" or force_recovery_after_wait):
                if refused == "zero":
                    why = "is not above 0"
                elif refused == "dozen maximum":
                    why = "is above the table's dozen maximum"
                else:
                    limit = str(round(initial_balance - max_loss, 2))
                    why = f"could take the balance below the loss limit {limit}"
                dbg(f"No stake can be placed any more: {bet_tag} each={each} {why} "
                    "-> session ends.")
                no_stake_possible = True
            return

        d1, d2 = other_two_dozens(current_open_dz)
        if d1 is None or d2 is None:
            return
        place_dozens(float(stake_each), d1, d2)
        balance = round(balance - 2 * stake_each, 2)
        placed_bet = True
        bet_each = stake_each
        bet_open_dz = current_open_dz
        dbg(f"BET placed: {bet_tag} fade={current_open_dz} bet_on=({d1},{d2}) each={bet_each}")
        if effective_mode == "RECOVERY" and force_recovery_after_wait:
            force_recovery_after_wait = False
            dbg("Forced recovery after wait has now been consumed.")

    def settlement_step(r):
        nonlocal wait_after_zero, wait_after_triple_break, current_open_dz, current_open_streak
        nonlocal balance, session_high, recovery_plan_level, plan_state, pending_recovery
        nonlocal force_recovery_after_wait, placed_bet
        dz = dozen_of(r)
        dbg(f"RESULT r={r} dz={dz}")
        if dz == 0:
            wait_after_zero = True
            dbg("ZERO hit -> treat like losing result, then wait until a new dozen appears.")
        elif dz in (1, 2, 3):
            if wait_after_zero:
                wait_after_zero = False
                dbg("A dozen appeared after ZERO -> waiting cleared. "
                    f"force_recovery_after_wait={force_recovery_after_wait}")
            if wait_after_triple_break:
                if current_open_dz in (1, 2, 3) and dz != current_open_dz:
                    wait_after_triple_break = False
                    dbg("Triple-break released: a different dozen appeared.")
                else:
                    dbg("Still blocked after triple: same dozen continued.")
            if dz == current_open_dz:
                current_open_streak += 1
            else:
                current_open_dz = dz
                current_open_streak = 1

        if not (placed_bet and bet_open_dz in (1, 2, 3) and bet_each > 0):
            return
        placed_bet = False

        if dz in (1, 2, 3) and dz != bet_open_dz:
            win_return = round(3 * bet_each, 2)
            balance = round(balance + win_return, 2)
            if balance > session_high:
                session_high = balance
                recovery_plan_level = 0
                plan_state = "BASE"
                dbg("New session high reached -> recovery plan reset to level 1.")
            dbg(f"WIN {bet_tag}: faded={bet_open_dz} hit={dz} return={win_return} bal={balance}")
            plan_state = "BASE"
            pending_recovery = False
            force_recovery_after_wait = False
            return

        is_zero_loss = dz == 0
        if is_zero_loss:
            wait_after_zero = True
            dbg(f"LOSS {bet_tag} on ZERO -> treated like open-dozen loss, then wait.")
        else:
            dbg(f"LOSS {bet_tag}: open dozen repeated (open={bet_open_dz}, result={dz}, "
                f"streak={current_open_streak})")
        if bet_tag == "BASE":
            if is_zero_loss:
                plan_state = "RECOVERY"
                pending_recovery = True
                force_recovery_after_wait = True
                dbg(f"BASE lost on ZERO -> recovery armed at level {recovery_plan_level + 1}, "
                    "and it will be forced immediately after the wait.")
            elif current_open_streak == 2:
                plan_state = "RECOVERY"
                pending_recovery = True
                dbg("BASE lost on exact 2x streak -> next qualifying spot is "
                    f"RECOVERY({recovery_plan_level + 1}).")
            elif current_open_streak >= 3:
                plan_state = "RECOVERY"
                pending_recovery = True
                wait_after_triple_break = True
                dbg("BASE lost but streak is 3+ -> wait for different dozen, "
                    "recovery remains armed.")
            else:
                plan_state = "BASE"
                pending_recovery = False
        else:
            recovery_plan_level = min(recovery_plan_level + 1, len(REC_M) - 1)
            plan_state = "RECOVERY"
            pending_recovery = True
            if is_zero_loss:
                force_recovery_after_wait = True
                dbg(f"RECOVERY failed on ZERO -> plan upgraded to level "
                    f"{recovery_plan_level + 1} (multiplier {REC_M[recovery_plan_level]}u each)"
                    ", then wait, then force that recovery after the wait.")
            else:
                wait_after_triple_break = True
                dbg("RECOVERY failed -> wait until different dozen appears. Plan upgraded to "
                    f"level {recovery_plan_level + 1} (multiplier "
                    f"{REC_M[recovery_plan_level]}u each).")

    # ---- start-up ----
    while Mardell.is_light(casino, table):
        if not mute_called:
            Mardell.mute(casino, table)
            mute_called = True
        if not message_told:
            Mardell.speak_message()
            time.sleep(7)
            Mardell.speak_message()
            message_told = True

    try:
        prev_result = normalize_result(Mardell.result_check(casino, table, 1))
        prev_dz = dozen_of(prev_result)
        if prev_dz in (1, 2, 3):
            current_open_dz = prev_dz
            current_open_streak = 1
            dbg(f"Initial previous result detected: r={prev_result}, dz={prev_dz} "
                "-> first betting round can use it.")
        elif prev_dz == 0:
            wait_after_zero = True
            dbg("Initial previous result is ZERO -> wait for next dozen before first bet.")
        else:
            dbg("Could not initialize from previous result.")
    except Exception as e:
        dbg(f"Previous-result initialization failed: {e}")

    def read_result():
        if globals().get("test") and simpledialog is not None:
            root = tk.Tk()
            try:
                root.withdraw()
                answer = simpledialog.askstring("Input", "Enter the result:")
            finally:
                root.destroy()
            return int(answer)
        return normalize_result(Mardell.result_check(casino, table, 1))

    # ---- main loop ----
    while True:
        if balance < initial_balance - max_loss:
            break
        if balance >= initial_balance + goal:
            break
        if Mardell.can_I_bet(casino, table):
            spins.append(spin - 1)
            balances.append(balance)
            if liveStats:
                live_graph.update_graph(label, spins, balances, graph_bet_value)
                live_graph.keep_alive()
            betting_step()
            if no_stake_possible:
                break
        if Mardell.bet_time_closed(casino, table):
            time.sleep(0.2)
            if Mardell.can_I_bet(casino, table):
                spin += 1
                r = read_result()
                settlement_step(r)
        if balance < initial_balance - max_loss:
            break
        if balance >= initial_balance + goal:
            break

    # ---- end of session ----
    spins.append(spin - 1)
    balances.append(balance)
    if liveStats:
        live_graph.update_graph(label, spins, balances, 0)
        live_graph.keep_alive()

    if balance >= initial_balance + goal:
        outcome = "Won"
    elif not no_stake_possible or balance < initial_balance - max_loss:
        outcome = "Lost"
    elif balance == initial_balance:
        outcome = "Tied"
    else:
        outcome = "Table Limit"

    end_time = time.time()
    total_time = Mardell.format_time(int(end_time - start_time))
    formatted_date = datetime.now().date().strftime("%d/%m/%Y")
    Mardell.save_balance(spins)
    Mardell.save_balance(balances)
    Mardell.save_data([formatted_date, casino, "Corvane", base_unit, initial_balance, goal,
                       balance, outcome, total_time])
    Mardell.send_email(casino, table, to_addr, outcome, currency, base_unit, initial_balance,
                       balance, goal, total_time, "Corvane", from_addr=SENDER_ADDRESS)
    if liveStats:
        live_graph.run()
    return None
