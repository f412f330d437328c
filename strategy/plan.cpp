// The plan: what each betting window stakes, and how each result moves the
// open dozen, settles the bet and moves the recovery ladder.
#include "session.hpp"

namespace corvane {

namespace {

// The emptiness test must come first, because dereferencing an empty optional is undefined.
bool is_dozen(OpenDozen dz) { return dz && *dz >= 1 && *dz <= 3; }
bool is_dozen(int dz) { return dz >= 1 && dz <= 3; }

// Which test of the betting step kept a stake off the table.
enum class Refusal { none, not_above_zero, above_dozen_maximum, below_loss_limit };

}  // namespace

// Decides and places the bet for one window from the state settlement_step left behind. What it
// records in placed_bet_, bet_each_, bet_open_dz_ and bet_tag_ is what settlement_step later
// settles; on a sit-out placed_bet_ stays false and the next result merely updates the tracking.
void Session::betting_step() {
    // The bet of the previous window is forgotten.
    placed_bet_ = false;
    bet_each_ = float_zero_;
    bet_open_dz_.reset();
    bet_tag_ = pyref::from_utf8("");
    graph_bet_value_ = float_zero_;

    // Sitting out is the rule while no dozen is open yet or either wait is running.
    bool should_bet = is_dozen(current_open_dz_) && !wait_after_zero_ && !wait_after_triple_break_;

    bool recovery = false;
    if (should_bet) {
        // A forced recovery is played at whatever streak the wait ends on. An ordinary pending one
        // needs a streak of exactly 2; at a streak of 1 the window gets a base bet instead and the
        // recovery stays pending.
        recovery = force_recovery_after_wait_ || (pending_recovery_ && current_open_streak_ == 2);
    }

    Ref stake_each = float_zero_;
    Refusal refusal = Refusal::none;
    if (should_bet) {
        if (!recovery) {
            stake_each = chip_floor(to_float(UNIT_.get()).get());
            bet_tag_ = pyref::from_utf8("BASE");
        } else {
            stake_each = recovery_each(recovery_plan_level_);
            // Levels count from 0 but are shown from 1, so level 0 reads RECOVERY(1). The tag is
            // more than log text: settlement_step tells a base bet from a recovery by comparing it
            // with "BASE".
            bet_tag_ = Msg(*this).t("RECOVERY(").i(recovery_plan_level_ + 1).t(")").text();
        }
        // The stake goes on each of two dozens, so 5 each costs 10 in total.
        Ref doubled = Ref::steal(PyNumber_Multiply(two_.get(), stake_each.get()));
        Ref total_stake = round2(doubled.get());
        graph_bet_value_ = total_stake;

        // The tests run in this order and the first one that fails names the refusal.
        if (compare(stake_each.get(), Py_LE, zero_.get())) {
            refusal = Refusal::not_above_zero;
        } else if (!dozen_limit_ok(to_float(stake_each.get()).get())) {
            refusal = Refusal::above_dozen_maximum;
        } else {
            // Landing exactly on the limit is allowed. With an initial balance of 100, a maximum
            // loss of 50 and a balance of 60, a total of 10 leaves 50 and is played, while 12
            // leaves 48 and is refused.
            Ref after = Ref::steal(PyNumber_Subtract(balance_.get(), total_stake.get()));
            Ref limit = Ref::steal(PyNumber_Subtract(initial_balance_.get(), max_loss_.get()));
            if (compare(after.get(), Py_LT, limit.get())) refusal = Refusal::below_loss_limit;
        }
        if (refusal != Refusal::none) should_bet = false;
    }

    // A rounded copy for the log lines; the bet itself uses stake_each.
    Ref shown_each = round2(stake_each.get());

    dbg(Msg(*this)
            .t("spin=").i(spin_)
            .t(" open_dz=").dz(current_open_dz_)
            .t(" streak=").i(current_open_streak_)
            .t(" wait0=").b(wait_after_zero_)
            .t(" waitTriple=").b(wait_after_triple_break_)
            .t(" plan_state=").t(plan_state_)
            .t(" pending_recovery=").b(pending_recovery_)
            .t(" force_recovery_after_wait=").b(force_recovery_after_wait_)
            .t(" planLevel=").i(recovery_plan_level_)
            .t(" bet=").v(bet_tag_)
            .t(" each=").v(shown_each));

    if (!should_bet) {
        dbg("SIT OUT this spin.");
        // The next window's graph point reads this value before a new stake is worked out, so a
        // refused stake must not remain in it.
        graph_bet_value_ = float_zero_;
        // Nothing that happens while sitting out changes the balance, the
        // limits or the stake of a base or forced recovery bet, so such a
        // stake is refused on every later window as well.
        if (refusal != Refusal::none && (!recovery || force_recovery_after_wait_)) {
            // The stake and the test that refused it, as the line above shows them.
            Msg line(*this);
            // A pending recovery that is not forced does not get here: the streak can move away
            // from 2, and the window then tries a base stake, which may still be possible.
            line.t("No stake can be placed any more: ").v(bet_tag_).t(" each=").v(shown_each);
            if (refusal == Refusal::not_above_zero) {
                line.t(" is not above 0");
            } else if (refusal == Refusal::above_dozen_maximum) {
                line.t(" is above the table's dozen maximum");
            } else {
                Ref limit = Ref::steal(PyNumber_Subtract(initial_balance_.get(), max_loss_.get()));
                line.t(" could take the balance below the loss limit ").v(round2(limit.get()));
            }
            dbg(line.t(" -> session ends."));
            // main_loop looks at this flag right after the betting step and leaves the loop.
            no_stake_possible_ = true;
        }
        return;
    }

    auto [d1, d2] = other_two_dozens(current_open_dz_);
    // Nothing has been clicked or deducted at this point, so the window simply passes without a
    // bet.
    if (!d1 || !d2) return;

    // Chips go down before the balance is reduced, so an error raised by the host leaves balance_
    // and placed_bet_ as they were.
    place_dozens(to_float(stake_each.get()).get(), *d1, *d2);
    Ref doubled = Ref::steal(PyNumber_Multiply(two_.get(), stake_each.get()));
    Ref reduced = Ref::steal(PyNumber_Subtract(balance_.get(), doubled.get()));
    balance_ = round2(reduced.get());

    placed_bet_ = true;
    bet_each_ = stake_each;
    // A copy is needed because settlement_step moves current_open_dz_ to the new result before it
    // settles the bet against the old dozen.
    bet_open_dz_ = current_open_dz_;
    dbg(Msg(*this)
            .t("BET placed: ").v(bet_tag_)
            .t(" fade=").dz(current_open_dz_)
            .t(" bet_on=(").i(*d1).t(",").i(*d2)
            .t(") each=").v(bet_each_));

    // Cleared once the bet is down and not earlier, so a window that sits out keeps the forced
    // recovery for later.
    if (recovery && force_recovery_after_wait_) {
        force_recovery_after_wait_ = false;
        dbg("Forced recovery after wait has now been consumed.");
    }
}

// Works in two halves. The first tracks the open dozen, its streak and the waits for every result,
// bet or no bet; the second settles an open bet and moves the recovery ladder, relying on the
// streak the first half has just updated.
void Session::settlement_step(PyObject* r) {
    const int dz = dozen_of(r);
    dbg(Msg(*this).t("RESULT r=").v(r).t(" dz=").i(dz));

    // Track the open dozen.
    if (dz == 0) {
        // The open dozen and its streak are left as they are, so dozen 2 at a streak of 2, then
        // zero, then dozen 2 again makes a streak of 3.
        wait_after_zero_ = true;
        dbg("ZERO hit -> treat like losing result, then wait until a new dozen appears.");
    } else if (is_dozen(dz)) {
        if (wait_after_zero_) {
            wait_after_zero_ = false;
            dbg(Msg(*this)
                    .t("A dozen appeared after ZERO -> waiting cleared. force_recovery_after_wait=")
                    .b(force_recovery_after_wait_));
        }
        if (wait_after_triple_break_) {
            // Must compare with the open dozen before it is replaced below; afterwards the two
            // would be equal and the block could not be released.
            if (is_dozen(current_open_dz_) && dz != *current_open_dz_) {
                wait_after_triple_break_ = false;
                dbg("Triple-break released: a different dozen appeared.");
            } else {
                dbg("Still blocked after triple: same dozen continued.");
            }
        }
        // An empty optional equals no number, so the first dozen seen takes the other branch and
        // starts a streak of 1.
        if (current_open_dz_ == dz) {
            current_open_streak_ += 1;
        } else {
            current_open_dz_ = dz;
            current_open_streak_ = 1;
        }
    }

    if (!placed_bet_ || !is_dozen(bet_open_dz_) || !compare(bet_each_.get(), Py_GT, zero_.get()))
        return;
    // One result settles a bet: a second result before the next betting
    // window must not pay or climb the ladder again.
    placed_bet_ = false;

    if (is_dozen(dz) && dz != *bet_open_dz_) {
        // Both stakes were deducted when the bet was placed, so the return includes the winning
        // one: at 5 each, 10 went out and 15 comes back, a gain of 5.
        Ref three = pyref::from_long(3);
        Ref tripled = Ref::steal(PyNumber_Multiply(three.get(), bet_each_.get()));
        Ref win_return = round2(tripled.get());
        Ref raised = Ref::steal(PyNumber_Add(balance_.get(), win_return.get()));
        balance_ = round2(raised.get());
        // The ladder goes back to its first level on a new high and not on a mere win. With a high
        // of 100, a win that lifts the balance from 85 to 90 keeps the level.
        if (compare(balance_.get(), Py_GT, session_high_.get())) {
            session_high_ = balance_;
            recovery_plan_level_ = 0;
            plan_state_ = "BASE";
            dbg("New session high reached -> recovery plan reset to level 1.");
        }
        dbg(Msg(*this)
                .t("WIN ").v(bet_tag_)
                .t(": faded=").dz(bet_open_dz_)
                .t(" hit=").i(dz)
                .t(" return=").v(win_return)
                .t(" bal=").v(balance_));
        plan_state_ = "BASE";
        // A win disarms recovery, yet the level survives unless the new high above reset it, so
        // the next recovery that is armed resumes on the same rung.
        pending_recovery_ = false;
        force_recovery_after_wait_ = false;
        return;
    }

    const bool is_zero_loss = dz == 0;
    if (is_zero_loss) {
        wait_after_zero_ = true;
        dbg(Msg(*this).t("LOSS ").v(bet_tag_).t(" on ZERO -> treated like open-dozen loss, then wait."));
    } else {
        dbg(Msg(*this)
                .t("LOSS ").v(bet_tag_)
                .t(": open dozen repeated (open=").dz(bet_open_dz_)
                .t(", result=").i(dz)
                .t(", streak=").i(current_open_streak_)
                .t(")"));
    }

    // A lost base bet arms the recovery at the current level without climbing; the climb further
    // down is for a lost recovery bet.
    if (PyUnicode_CompareWithASCIIString(bet_tag_.get(), "BASE") == 0) {
        if (is_zero_loss) {
            plan_state_ = "RECOVERY";
            pending_recovery_ = true;
            // Lets betting_step play the recovery in the first window after the wait, without
            // asking for a streak of 2.
            force_recovery_after_wait_ = true;
            dbg(Msg(*this)
                    .t("BASE lost on ZERO -> recovery armed at level ")
                    .i(recovery_plan_level_ + 1)
                    .t(", and it will be forced immediately after the wait."));
        } else if (current_open_streak_ == 2) {
            // The streak already counts this result. The wait flags stay clear, so the next window
            // meets the streak of 2 and plays the recovery at once.
            plan_state_ = "RECOVERY";
            pending_recovery_ = true;
            dbg(Msg(*this)
                    .t("BASE lost on exact 2x streak -> next qualifying spot is RECOVERY(")
                    .i(recovery_plan_level_ + 1)
                    .t(")."));
        } else if (current_open_streak_ >= 3) {
            plan_state_ = "RECOVERY";
            pending_recovery_ = true;
            // Once a different dozen lifts the block, the streak restarts at 1: that window plays
            // a base bet, and the armed recovery follows if the dozen repeats.
            wait_after_triple_break_ = true;
            dbg("BASE lost but streak is 3+ -> wait for different dozen, recovery remains armed.");
        } else {
            plan_state_ = "BASE";
            pending_recovery_ = false;
        }
        return;
    }

    const long long top = static_cast<long long>(REC_M_.size()) - 1;
    // The level stops at the last entry of REC_M_. With five entries top is 4, so level 3 moves to
    // 4 and a further loss stays at 4. The list needs at least one entry, as the level indexes it
    // below.
    recovery_plan_level_ = recovery_plan_level_ + 1 < top ? recovery_plan_level_ + 1 : top;
    plan_state_ = "RECOVERY";
    pending_recovery_ = true;
    const long long multiplier = REC_M_[static_cast<size_t>(recovery_plan_level_)];
    if (is_zero_loss) {
        force_recovery_after_wait_ = true;
        dbg(Msg(*this)
                .t("RECOVERY failed on ZERO -> plan upgraded to level ")
                .i(recovery_plan_level_ + 1)
                .t(" (multiplier ").i(multiplier)
                .t("u each), then wait, then force that recovery after the wait."));
    } else {
        // No forced flag here, unlike after a zero: when the block is lifted, the recovery still
        // waits for a streak of 2.
        wait_after_triple_break_ = true;
        dbg(Msg(*this)
                .t("RECOVERY failed -> wait until different dozen appears. Plan upgraded to level ")
                .i(recovery_plan_level_ + 1)
                .t(" (multiplier ").i(multiplier)
                .t("u each)."));
    }
}

}  // namespace corvane
