// The betting window: what the plan stakes on this spin, the tests that may
// keep the stake off the table, and the bet itself.
#include "session.hpp"

namespace corvane {

void LiveSession::betting_step() {
    forget_window_bet();
    const WindowStake stake = choose_stake();
    // The stake as the window's line shows it, and the end line after it.
    Ref shown_each = round2(stake.each.get());
    write_window_line(shown_each.get());
    if (!stake.placed()) {
        sit_out(stake, shown_each.get());
        return;
    }
    place_bet(stake);
}

// The bet of the previous window is forgotten.
void LiveSession::forget_window_bet() {
    placed_bet_ = false;
    bet_each_ = float_zero_;
    bet_open_dz_.reset();
    bet_tag_ = pyref::from_utf8("");
    graph_bet_value_ = float_zero_;
}

// The base stake, or the recovery stake at its spot; sets bet_tag and the
// graph's stake value, then runs the tests in their order.
WindowStake LiveSession::choose_stake() {
    WindowStake stake;
    stake.each = float_zero_;
    stake.eligible =
        is_dozen(current_open_dz_) && !wait_after_zero_ && !wait_after_triple_break_;
    if (!stake.eligible) return stake;

    stake.recovery =
        force_recovery_after_wait_ || (pending_recovery_ && current_open_streak_ == 2);
    if (!stake.recovery) {
        stake.each = chip_floor(to_float(UNIT_.get()).get());
        bet_tag_ = base_tag_;
    } else {
        stake.each = recovery_each(recovery_plan_level_);
        bet_tag_ = Message(*this)
                       .text("RECOVERY(")
                       .number(recovery_plan_level_ + 1)
                       .text(")")
                       .joined();
    }
    Ref doubled = Ref::steal(PyNumber_Multiply(two_.get(), stake.each.get()));
    Ref total_stake = round2(doubled.get());
    graph_bet_value_ = total_stake;
    stake.refusal = refusal_of(stake.each.get(), total_stake.get());
    return stake;
}

// The first test that keeps the stake off the table, if any.
Refusal LiveSession::refusal_of(PyObject* stake_each, PyObject* total_stake) const {
    if (compare(stake_each, Py_LE, zero_.get())) return Refusal::not_above_zero;
    if (!dozen_limit_ok(to_float(stake_each).get())) return Refusal::above_dozen_maximum;
    Ref after = Ref::steal(PyNumber_Subtract(balance_.get(), total_stake));
    Ref limit = loss_limit();
    if (compare(after.get(), Py_LT, limit.get())) return Refusal::below_loss_limit;
    return Refusal::none;
}

// The plan as it stands before this window's bet, and the stake.
void LiveSession::write_window_line(PyObject* shown_each) {
    dbg(Message(*this)
            .text("spin=").number(spin_)
            .text(" open_dz=").dozen(current_open_dz_)
            .text(" streak=").number(current_open_streak_)
            .text(" wait0=").flag(wait_after_zero_)
            .text(" waitTriple=").flag(wait_after_triple_break_)
            .text(" plan_state=").text(plan_state_)
            .text(" pending_recovery=").flag(pending_recovery_)
            .text(" force_recovery_after_wait=").flag(force_recovery_after_wait_)
            .text(" planLevel=").number(recovery_plan_level_)
            .text(" bet=").value(bet_tag_)
            .text(" each=").value(shown_each));
}

void LiveSession::sit_out(const WindowStake& stake, PyObject* shown_each) {
    dbg("SIT OUT this spin."_line);
    graph_bet_value_ = float_zero_;
    // Nothing that happens while sitting out changes the balance, the limits
    // or the stake of a base or forced recovery bet, so such a stake is
    // refused on every later window as well: the session ends here.
    if (stake.refusal == Refusal::none || (stake.recovery && !force_recovery_after_wait_)) return;

    Message line(*this);
    line.text("No stake can be placed any more: ").value(bet_tag_).text(" each=").value(shown_each);
    switch (stake.refusal) {
    case Refusal::not_above_zero:
        line.text(" is not above 0");
        break;
    case Refusal::above_dozen_maximum:
        line.text(" is above the table's dozen maximum");
        break;
    default: {
        Ref limit = loss_limit();
        line.text(" could take the balance below the loss limit ").value(round2(limit.get()));
        break;
    }
    }
    dbg(line.text(" -> session ends."));
    no_stake_possible_ = true;
}

void LiveSession::place_bet(const WindowStake& stake) {
    auto [d1, d2] = other_two_dozens(current_open_dz_);
    if (!d1 || !d2) return;

    place_dozens(to_float(stake.each.get()).get(), *d1, *d2);
    Ref doubled = Ref::steal(PyNumber_Multiply(two_.get(), stake.each.get()));
    Ref reduced = Ref::steal(PyNumber_Subtract(balance_.get(), doubled.get()));
    balance_ = round2(reduced.get());

    placed_bet_ = true;
    bet_each_ = stake.each;
    bet_open_dz_ = current_open_dz_;
    dbg(Message(*this)
            .text("BET placed: ").value(bet_tag_)
            .text(" fade=").dozen(current_open_dz_)
            .text(" bet_on=(").number(*d1).text(",").number(*d2)
            .text(") each=").value(bet_each_));

    if (stake.recovery && force_recovery_after_wait_) {
        force_recovery_after_wait_ = false;
        dbg("Forced recovery after wait has now been consumed."_line);
    }
}

}  // namespace corvane
