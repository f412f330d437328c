// The forward pass over the session highs (plan_forward.hpp says why it holds).
//
// Rows and codes are the zone solve's: row r is the balance r grid steps from
// the initial balance, `lo` the lowest row not lost, `top` the highest below
// the target. The ordinary states are those of the highest block; the block
// of high h is those at rows <= h.
#include "plan_forward.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "plan_graph.hpp"

namespace odds {
namespace zone {

using namespace graph;

namespace {

constexpr int kSpinsAt = kKinds;  // the figures as plan_zone.cpp carries them
constexpr int kFinalAt = kKinds + 2;
constexpr int kFactorAt = 7;  // a zone map's factor
constexpr double kP[3] = {kZero, kSame, kOther};

// x * 2^e for 0 <= x <= 2, rounded once as std::ldexp rounds it, without
// the library call on the common exponents (a cut-off zone asks on every
// entry): a power of two in the normal range makes the product's one
// rounding the only one, and far below it the product rounds to 0.
double times_power_of_two(double x, int e) {
    if (e >= -1022 && e <= 1023) {
        const std::uint64_t bits = static_cast<std::uint64_t>(e + 1023) << 52;
        double p;
        std::memcpy(&p, &bits, sizeof p);
        return x * p;
    }
    if (e < -1100) return 0.0;
    return std::ldexp(x, e);
}

double chance_of_ending(const double* v) { return v[kWon] + v[kTableLimit] + v[kTied] + v[kLost]; }

// V = in + Q^T V for the visits V of a group of states (Q the chances of the
// steps inside it, `leave` each state's chance of leaving it): the backward
// solve's elimination, pivots the chances of leaving (nothing subtracted),
// then the two triangular solves of the transposed system. With W the
// elimination's multipliers and U the reduced rows, (I - W) U = I - Q, so
// z^T U = in^T and then V^T (I - W) = z^T. `v` holds `in` and gets V.
// A band: row i holds columns i - lbw .. i + ubw at a[i * width + (j - i + lbw)].
class BandSolve {
public:
    void reset(std::size_t n, std::size_t lbw, std::size_t ubw) {
        n_ = n;
        lbw_ = lbw;
        ubw_ = ubw;
        width_ = lbw + ubw + 1;
        a_.assign(n * width_, 0.0);
        leave_.assign(n, 0.0);
        pivot_.assign(n, 0.0);
    }
    double& at(std::size_t i, std::size_t j) { return a_[i * width_ + (j + lbw_ - i)]; }
    double& leave(std::size_t i) { return leave_[i]; }
    std::size_t width() const { return width_; }

    void eliminate() {
        for (std::size_t i = 0; i < n_; ++i) {
            const std::size_t first = i > lbw_ ? i - lbw_ : 0;
            for (std::size_t j = first; j < i; ++j) {
                double& qij = at(i, j);
                if (qij == 0.0) continue;
                const double w = qij / pivot_[j];
                qij = w;  // the multiplier, kept where the entry was
                const std::size_t last = std::min(n_ - 1, j + ubw_);
                // A step of j back to i is what stays at i: the pivot
                // counts only what leaves, so it is not kept.
                for (std::size_t t = j + 1; t <= last; ++t) {
                    const double u = at(j, t);
                    if (u != 0.0 && t != i) at(i, t) += w * u;
                }
                leave_[i] += w * leave_[j];
            }
            const std::size_t last = std::min(n_ - 1, i + ubw_);
            double p = leave_[i];
            for (std::size_t t = i + 1; t <= last; ++t) p += at(i, t);
            if (!(p > 0.0)) throw std::runtime_error("the chain has states that never end");
            pivot_[i] = p;
        }
    }

    void solve(double* v) const {
        // z^T U = in^T: U's off-diagonal entries are minus the reduced chances.
        for (std::size_t i = 0; i < n_; ++i) {
            double s = v[i];
            const std::size_t first = i > ubw_ ? i - ubw_ : 0;
            for (std::size_t j = first; j < i; ++j) {
                const double u = a_[j * width_ + (i + lbw_ - j)];
                if (u != 0.0) s += v[j] * u;
            }
            v[i] = s / pivot_[i];
        }
        // V_j = z_j + sum over later i of V_i w_ij.
        for (std::size_t j = n_; j-- > 0;) {
            double s = v[j];
            const std::size_t last = std::min(n_ - 1, j + lbw_);
            for (std::size_t i = j + 1; i <= last; ++i) {
                const double w = a_[i * width_ + (j + lbw_ - i)];
                if (w != 0.0) s += v[i] * w;
            }
            v[j] = s;
        }
    }

private:
    std::size_t n_ = 0, lbw_ = 0, ubw_ = 0, width_ = 1;
    std::vector<double> a_, leave_, pivot_;
};

class Forward {
public:
    Forward(const ZoneSolve& solve, Monitor& monitor) : monitor_(monitor), r_(solve.terms()), g_(r_) {
        solve.layout(L_);
        lo_ = L_.lo;
        top_ = L_.top;
        n_ = L_.row->size();
    }

    void run(Distribution& out);

private:
    struct End {
        std::int64_t cents;
        int kind;
        double mass;
    };
    struct ZoneTotal {
        std::size_t nk = 0;
        std::vector<double> total;  // per (row - lo, slot): the mass that entered, over all blocks
        // The climb state's factors composed from the zone's bottom up, as
        // mantissa and binary exponent (a long zone's product falls far
        // below the doubles' range), restarted after a factor of 0: from
        // row a to row b the chance of climbing is scaled(b) / scaled(a).
        std::vector<double> mant;
        std::vector<int> ex;
        std::vector<std::int64_t> seg;  // the row the product restarted at
        double reach = 0.0;             // mass at the climb state above the block's high
        bool cut_touched = false;
        // The chance of climbing from the climb state at row a to row b >= a.
        double climb(std::int64_t a, std::int64_t b, std::int64_t lo) const {
            const auto ia = static_cast<std::size_t>(a - lo), ib = static_cast<std::size_t>(b - lo);
            if (a == b) return 1.0;
            if (seg[ib] > a) return 0.0;
            return times_power_of_two(mant[ib] / mant[ia], ex[ib] - ex[ia]);
        }
    };

    double amount(std::int64_t i) const { return corvane::cents_value(g_.origin + i * g_.step); }
    std::int64_t row_of(double a) const { return g_.index(corvane::nearest_cents(a)); }
    static int level_of(std::uint16_t c) { return c >> 7; }
    bool in_zone(std::int64_t rw, std::uint16_t c) const {
        if (c == L_.start_code) return false;
        const Layout::ZoneView& z = L_.zones[static_cast<std::size_t>(level_of(c))];
        return z.on && rw < z.first;
    }
    const double* map(int level, std::int64_t rw, int slot) const {
        const Layout::ZoneView& z = L_.zones[static_cast<std::size_t>(level)];
        return &(*z.step)[(static_cast<std::size_t>(rw - lo_) * z.codes->size() + static_cast<std::size_t>(slot)) * kWidth];
    }
    const double* up(int level, std::int64_t rw) const {
        return &(*L_.zones[static_cast<std::size_t>(level)].up)[static_cast<std::size_t>(rw - lo_) * kWidth];
    }

    std::int32_t end_id(int kind, double balance) {
        const std::int64_t c = corvane::nearest_cents(balance);
        bool added = false;
        const std::int32_t id =
            end_index_.find_or_add(end_key(c, kind), static_cast<std::int32_t>(ends_.size()), added);
        if (added) ends_.push_back({c, kind, 0.0});
        return id;
    }

    void enter_zone(int level, std::int64_t s, int slot, double mass, std::int64_t h);
    void enter_zone(int level, std::int64_t s, double mass, std::int64_t h, std::size_t at, double f,
                    double pass);
    void push(std::size_t v, double visits, std::int64_t h);
    void solve_single(std::size_t v, std::int64_t h);
    template <class Add>
    void couple(std::size_t s, std::int64_t h, double& leave, Add add) const;
    void solve_small(const std::int32_t* m, std::size_t k, std::int64_t h);
    void solve_group(const std::int32_t* m, std::size_t k, std::int64_t h);
    void block(std::int64_t h);
    void close_cuts(std::int64_t h);
    void zone_ends(int level);

    Monitor& monitor_;
    const PlanTerms& r_;
    Grid g_;
    Layout L_;
    std::int64_t lo_ = 0, top_ = 0;
    std::size_t n_ = 0, start_ = 0;

    std::vector<double> in_;        // per ordinary state: mass entering it in the block at hand
    std::vector<std::int32_t> local_;
    std::vector<double> pi_;        // per high: the chance of reaching its fresh state
    std::vector<std::int32_t> fresh_id_;
    std::vector<std::int32_t> end_of_terminal_;
    std::vector<End> ends_;
    StateIndex end_index_{64};
    std::array<ZoneTotal, kLadderLevels> totals_;
    double visits_ = 0.0, staked_ = 0.0;
    double band_ = 0.0, cuts_ = 0.0;

    // Per edge into a zone (3 per ordinary state): the entered state's factor
    // one row up, its chance of climbing to the zone's top, and of ending
    // before (the same in every block whose high is at or above the top).
    std::vector<double> zf_, zpass_, zend_;
    std::vector<std::int32_t> chosen_;
    std::vector<double> q_, w_, leave_, pivot_, v_;
    BandSolve band_solve_;
};

// Mass entering zone state (s, slot) of `level` in block h.
void Forward::enter_zone(int level, std::int64_t s, int slot, double mass, std::int64_t h) {
    const Layout::ZoneView& z = L_.zones[static_cast<std::size_t>(level)];
    const double f = map(level, s, slot)[kFactorAt];
    const double pass = z.first <= top_ ? f * up(level, s + 1)[kFactorAt] : 0.0;
    enter_zone(level, s, mass, h, static_cast<std::size_t>(s - lo_) * totals_[static_cast<std::size_t>(level)].nk + static_cast<std::size_t>(slot), f, pass);
}

// The same with the entered state's place in the level's total, its factor
// and its chance of climbing to the top.
void Forward::enter_zone(int level, std::int64_t s, double mass, std::int64_t h, std::size_t at,
                         double f, double pass) {
    const Layout::ZoneView& z = L_.zones[static_cast<std::size_t>(level)];
    ZoneTotal& t = totals_[static_cast<std::size_t>(level)];
    t.total[at] += mass;
    if (z.first <= h) {
        const auto top = static_cast<std::size_t>(z.top_state);
        if (local_[top] < 0) in_[top] += mass * pass;
        return;
    }
    t.reach += mass * f * t.climb(s + 1, h + 1, lo_);
    t.cut_touched = true;
}

// The mass of `visits` visits to ordinary state v, pushed along its edges
// that leave its group.
void Forward::push(std::size_t v, double visits, std::int64_t h) {
    for (int o = 0; o < 3; ++o) {
        const Layout::Link& e = L_.edges[3 * v + static_cast<std::size_t>(o)];
        const double m = visits * kP[o];
        if (e.kind == 1) {
            ends_[static_cast<std::size_t>(end_of_terminal_[static_cast<std::size_t>(e.target)])].mass += m;
        } else if (e.kind == 0) {
            const auto t = static_cast<std::size_t>(e.target);
            const std::int64_t rw = (*L_.row)[t];
            if (rw > h) {
                pi_[static_cast<std::size_t>(rw)] += m;
            } else if (local_[t] < 0) {
                in_[t] += m;
            }
        } else {
            const std::size_t j = 3 * v + static_cast<std::size_t>(o);
            enter_zone(e.level, lo_ + e.target, m, h,
                       static_cast<std::size_t>(e.target) * totals_[static_cast<std::size_t>(e.level)].nk + e.slot,
                       zf_[j], zpass_[j]);
        }
    }
}

// A group of one state: its visits are what enters it over what leaves it
// (a step back to itself, directly or through a zone, stays).
void Forward::solve_single(std::size_t v, std::int64_t h) {
    const double entering = in_[v];
    if (entering == 0.0) return;
    in_[v] = 0.0;
    double leave = 0.0;
    for (int o = 0; o < 3; ++o) {
        const std::size_t j = 3 * v + static_cast<std::size_t>(o);
        const Layout::Link& e = L_.edges[j];
        if (e.kind == 0 && static_cast<std::size_t>(e.target) == v) continue;
        if (e.kind == 2) {
            const Layout::ZoneView& z = L_.zones[static_cast<std::size_t>(e.level)];
            if (z.first <= h && static_cast<std::size_t>(z.top_state) == v) {
                leave += kP[o] * zend_[j];
                continue;
            }
        }
        leave += kP[o];
    }
    if (!(leave > 0.0)) throw std::runtime_error("the chain has a state that never ends");
    const double visits = entering / leave;
    visits_ += visits;
    staked_ += visits * (*L_.staked)[v];
    local_[v] = 0;
    push(v, visits, h);
    local_[v] = -1;
}

// The steps of state s of a group in block h: `add(j, w)` for a step to
// the group's state j (local_), through a zone's top too (its chance of
// climbing there; its chance of ending on the way leaves), and what leaves
// the group added to `leave`. A step to s itself is added as any other.
template <class Add>
void Forward::couple(std::size_t s, std::int64_t h, double& leave, Add add) const {
    for (int o = 0; o < 3; ++o) {
        const std::size_t j = 3 * s + static_cast<std::size_t>(o);
        const Layout::Link& e = L_.edges[j];
        const double p = kP[o];
        if (e.kind == 0) {
            const auto t = static_cast<std::size_t>(e.target);
            if ((*L_.row)[t] <= h && local_[t] >= 0) {
                add(static_cast<std::size_t>(local_[t]), p);
                continue;
            }
        } else if (e.kind == 2) {
            const Layout::ZoneView& z = L_.zones[static_cast<std::size_t>(e.level)];
            const auto top = static_cast<std::size_t>(z.top_state);
            if (z.first <= h && local_[top] >= 0) {
                add(static_cast<std::size_t>(local_[top]), p * zpass_[j]);
                leave += p * zend_[j];
                continue;
            }
        }
        leave += p;
    }
}

// A group of one or two states (all but the levels solved as ordinary
// states have no larger ones): the same equations as solve_group's, solved
// in closed form without touching the heap. With d_i = leave_i + q_ij (what
// leaves i for good or for the other state),
//   V_0 d_0 = in_0 + V_1 q_10,   V_1 d_1 = in_1 + V_0 q_01,
// and the determinant d_0 d_1 - q_01 q_10 written without its subtraction.
void Forward::solve_small(const std::int32_t* m, std::size_t k, std::int64_t h) {
    double q[2][2] = {{0.0, 0.0}, {0.0, 0.0}}, leave[2] = {0.0, 0.0}, v[2] = {0.0, 0.0};
    for (std::size_t i = 0; i < k; ++i) {
        const auto s = static_cast<std::size_t>(m[i]);
        v[i] = in_[s];
        in_[s] = 0.0;
    }
    if (v[0] == 0.0 && v[1] == 0.0) return;  // nothing entered: nothing to push
    for (std::size_t i = 0; i < k; ++i) local_[static_cast<std::size_t>(m[i])] = static_cast<std::int32_t>(i);
    for (std::size_t i = 0; i < k; ++i) {
        const auto s = static_cast<std::size_t>(m[i]);
        couple(s, h, leave[i], [&](std::size_t to, double w) { q[i][to] += w; });
    }
    if (k == 1) {
        if (!(leave[0] > 0.0)) throw std::runtime_error("the chain has a state that never ends");
        v[0] /= leave[0];
    } else {
        const double det = leave[0] * leave[1] + leave[0] * q[1][0] + q[0][1] * leave[1];
        if (!(det > 0.0)) throw std::runtime_error("the chain has states that never end");
        const double d0 = leave[0] + q[0][1], d1 = leave[1] + q[1][0];
        const double v0 = (v[0] * d1 + v[1] * q[1][0]) / det;
        const double v1 = (v[1] * d0 + v[0] * q[0][1]) / det;
        v[0] = v0;
        v[1] = v1;
    }
    for (std::size_t i = 0; i < k; ++i) {
        const auto s = static_cast<std::size_t>(m[i]);
        visits_ += v[i];
        staked_ += v[i] * (*L_.staked)[s];
        push(s, v[i], h);
    }
    for (std::size_t i = 0; i < k; ++i) local_[static_cast<std::size_t>(m[i])] = -1;
}

// The visits of one group's states in block h, then their mass pushed on
// (three states or more: dense, through the band solve).
void Forward::solve_group(const std::int32_t* m, std::size_t k, std::int64_t h) {
    if (k <= 2) {
        solve_small(m, k, h);
        return;
    }
    for (std::size_t i = 0; i < k; ++i) local_[static_cast<std::size_t>(m[i])] = static_cast<std::int32_t>(i);
    q_.assign(k * k, 0.0);
    leave_.assign(k, 0.0);
    v_.assign(k, 0.0);
    for (std::size_t i = 0; i < k; ++i) {
        const auto v = static_cast<std::size_t>(m[i]);
        v_[i] = in_[v];
        in_[v] = 0.0;
        couple(v, h, leave_[i], [&](std::size_t to, double w) { q_[i * k + to] += w; });
    }
    band_solve_.reset(k, k - 1, k - 1);
    for (std::size_t i = 0; i < k; ++i) {
        band_solve_.leave(i) = leave_[i];
        for (std::size_t j = 0; j < k; ++j)
            if (i != j && q_[i * k + j] != 0.0) band_solve_.at(i, j) = q_[i * k + j];
    }
    band_solve_.eliminate();
    band_solve_.solve(v_.data());
    for (std::size_t i = 0; i < k; ++i) {
        const auto v = static_cast<std::size_t>(m[i]);
        visits_ += v_[i];
        staked_ += v_[i] * (*L_.staked)[v];
        push(v, v_[i], h);
    }
    for (std::size_t i = 0; i < k; ++i) local_[static_cast<std::size_t>(m[i])] = -1;
}

void Forward::block(std::int64_t h) {
    const auto hu = static_cast<std::size_t>(h);
    if (h == 0) in_[start_] += 1.0;  // the start, before the first dozen
    const double entering = pi_[hu];
    if (entering != 0.0) {
        const Next n = classify(r_, amount(h), amount(h), state_of(L_.fresh_code));
        if (n.kind >= 0) {
            ends_[static_cast<std::size_t>(end_id(n.kind, n.balance))].mass += entering;
        } else if (in_zone(h, n.code)) {
            const int level = level_of(n.code);
            const int slot = (*L_.zones[static_cast<std::size_t>(level)].slot)[n.code];
            if (slot < 0) throw std::runtime_error("a fresh state outside its zone's codes");
            enter_zone(level, h, slot, entering, h);
        } else {
            if (fresh_id_[hu] < 0) throw std::runtime_error("a fresh state the solve does not hold");
            in_[static_cast<std::size_t>(fresh_id_[hu])] += entering;
        }
    }
    const std::vector<std::int64_t>& sigma = *L_.sigma;
    const std::vector<std::uint32_t>& at = *L_.group_at;
    const std::vector<std::int32_t>& members = *L_.members;
    // The backward solve's order reversed: levels lowest first, and within a
    // level the components after the ones they reach.
    for (int lv = 0; lv < kLadderLevels; ++lv) {
        const std::size_t from = L_.segment[static_cast<std::size_t>(lv) + 1], to = L_.segment[static_cast<std::size_t>(lv)];
        const std::size_t first = static_cast<std::size_t>(
            std::partition_point(sigma.begin() + static_cast<std::ptrdiff_t>(from),
                                 sigma.begin() + static_cast<std::ptrdiff_t>(to),
                                 [&](std::int64_t s) { return s > h; }) -
            sigma.begin());
        for (std::size_t gi = to; gi-- > first;) {
            const std::int32_t* m = &members[at[gi]];
            const std::size_t k = at[gi + 1] - at[gi];
            if (k == 1) {
                if ((*L_.row)[static_cast<std::size_t>(m[0])] <= h) solve_single(static_cast<std::size_t>(m[0]), h);
                continue;
            }
            chosen_.clear();
            for (std::size_t i = 0; i < k; ++i)
                if ((*L_.row)[static_cast<std::size_t>(m[i])] <= h) chosen_.push_back(m[i]);
            if (!chosen_.empty()) solve_group(chosen_.data(), chosen_.size(), h);
        }
    }
    close_cuts(h);
}

// The zones the block of high h cut off: the mass at the climb state of row
// h + 1 is the fresh state of high h + 1's, and not the zone's.
void Forward::close_cuts(std::int64_t h) {
    for (int lv = 0; lv < kLadderLevels; ++lv) {
        ZoneTotal& t = totals_[static_cast<std::size_t>(lv)];
        if (!t.cut_touched) continue;
        const Layout::ZoneView& z = L_.zones[static_cast<std::size_t>(lv)];
        const int w = (*z.slot)[z.climb];
        const double mu = t.reach;
        t.reach = 0.0;
        t.cut_touched = false;
        if (h + 1 > top_) continue;  // a win from the top row: "Won" in the zone's own ends
        pi_[static_cast<std::size_t>(h + 1)] += mu;
        if (mu != 0.0) ++cuts_;
        if (h + 1 <= z.last) t.total[static_cast<std::size_t>(h + 1 - lo_) * t.nk + static_cast<std::size_t>(w)] -= mu;
    }
}

// One level's zone, its top an exit: the visits of its states from the mass
// that entered them, and so its ends, results read and amount staked.
void Forward::zone_ends(int level) {
    const Layout::ZoneView& z = L_.zones[static_cast<std::size_t>(level)];
    ZoneTotal& t = totals_[static_cast<std::size_t>(level)];
    const std::size_t nk = t.nk;
    const std::size_t rows = static_cast<std::size_t>(z.last - lo_ + 1);
    const std::size_t n = rows * nk;
    const double at_top = amount(top_);
    // Each zone state's three steps: a zone state (>= 0), an end (-1 - end)
    // or the zone's top (kExit); a state that ends on arrival has none.
    constexpr std::int32_t kExit = std::numeric_limits<std::int32_t>::min();
    constexpr std::int32_t kNone = kExit + 1;
    std::vector<std::int32_t> to(3 * n, kNone);
    std::vector<std::uint8_t> real(n, 0);
    std::vector<std::int32_t> arrival_end(n, -1);
    std::vector<double> stake(n, 0.0);
    std::size_t lbw = 0, ubw = 0;
    Next out[3];
    for (std::int64_t row = lo_; row <= z.last; ++row) {
        for (std::size_t c = 0; c < nk; ++c) {
            const std::size_t i = static_cast<std::size_t>(row - lo_) * nk + c;
            const std::uint16_t code = (*z.codes)[c];
            const Decision d = step(r_, amount(row), at_top, code, out);
            if (d == Decision::End) {
                const Next e = classify(r_, amount(row), at_top, state_of(code));
                if (e.kind < 0) throw std::runtime_error("a zone state that neither bets nor ends");
                arrival_end[i] = end_id(e.kind, e.balance);
                continue;
            }
            real[i] = 1;
            if (d == Decision::Base) stake[i] = r_.base_total;
            for (int o = 0; o < 3; ++o) {
                const Next& nx = out[o];
                std::int32_t target;
                if (nx.kind >= 0) {
                    target = -1 - end_id(nx.kind, nx.balance);
                } else {
                    const std::int64_t tr = row_of(nx.balance);
                    if (tr > z.last) {
                        target = kExit;  // the zone's top: passed on inside the blocks
                    } else {
                        const int s = (*z.slot)[nx.code];
                        if (tr < lo_ || s < 0 || level_of(nx.code) != level)
                            throw std::runtime_error("a zone step outside its zone");
                        const std::size_t j = static_cast<std::size_t>(tr - lo_) * nk + static_cast<std::size_t>(s);
                        target = static_cast<std::int32_t>(j);
                        if (j < i) lbw = std::max(lbw, i - j);
                        if (j > i) ubw = std::max(ubw, j - i);
                    }
                }
                to[3 * i + static_cast<std::size_t>(o)] = target;
            }
        }
    }
    band_solve_.reset(n, lbw, ubw);
    band_ = std::max(band_, static_cast<double>(band_solve_.width()));
    for (std::size_t i = 0; i < n; ++i) {
        if (!real[i]) {
            band_solve_.leave(i) = 1.0;
            continue;
        }
        for (int o = 0; o < 3; ++o) {
            const std::int32_t j = to[3 * i + static_cast<std::size_t>(o)];
            if (j >= 0 && static_cast<std::size_t>(j) != i) {
                band_solve_.at(i, static_cast<std::size_t>(j)) += kP[o];
            } else if (j < 0) {
                band_solve_.leave(i) += kP[o];
            }
        }
    }
    // A step to itself stays: it is in neither the band's off-diagonal nor
    // the leaving chance, so the pivot is what leaves.
    band_solve_.eliminate();
    std::vector<double> v(t.total);
    band_solve_.solve(v.data());
    for (std::size_t i = 0; i < n; ++i) {
        if (v[i] == 0.0) continue;
        if (!real[i]) {
            if (arrival_end[i] >= 0) ends_[static_cast<std::size_t>(arrival_end[i])].mass += v[i];
            continue;
        }
        visits_ += v[i];
        staked_ += v[i] * stake[i];
        for (int o = 0; o < 3; ++o) {
            const std::int32_t j = to[3 * i + static_cast<std::size_t>(o)];
            if (j < 0 && j != kExit && j != kNone) ends_[static_cast<std::size_t>(-1 - j)].mass += v[i] * kP[o];
        }
    }
}

void Forward::run(Distribution& out) {
    in_.assign(n_, 0.0);
    local_.assign(n_, -1);
    pi_.assign(static_cast<std::size_t>(top_) + 2, 0.0);
    fresh_id_.assign(static_cast<std::size_t>(top_) + 1, -1);
    start_ = n_;
    for (std::size_t i = 0; i < n_; ++i) {
        const std::int64_t rw = (*L_.row)[i];
        const std::uint16_t c = (*L_.code)[i];
        if (c == L_.fresh_code && rw >= 0 && rw <= top_) fresh_id_[static_cast<std::size_t>(rw)] = static_cast<std::int32_t>(i);
        if (c == L_.start_code && rw == 0) start_ = i;
    }
    if (start_ == n_) throw std::runtime_error("the solve does not hold the state the session starts in");
    // The solve's ends, by balance and kind.
    const std::vector<double>& terminal = *L_.terminal;
    end_of_terminal_.resize(terminal.size() / kWidth);
    for (std::size_t e = 0; e < end_of_terminal_.size(); ++e) {
        const double* v = &terminal[e * kWidth];
        int kind = 0;
        while (kind < kKinds && v[kind] != 1.0) ++kind;
        if (kind == kKinds) throw std::runtime_error("an end of no kind");
        end_of_terminal_[e] = end_id(kind, v[kFinalAt]);
    }
    for (int lv = 0; lv < kLadderLevels; ++lv) {
        const Layout::ZoneView& z = L_.zones[static_cast<std::size_t>(lv)];
        ZoneTotal& t = totals_[static_cast<std::size_t>(lv)];
        t.nk = z.on ? z.codes->size() : 0;
        if (t.nk == 0) continue;
        t.total.assign(static_cast<std::size_t>(z.last - lo_ + 1) * t.nk, 0.0);
        const std::size_t rows = static_cast<std::size_t>(z.last - lo_ + 2);
        t.mant.assign(rows, 0.5);
        t.ex.assign(rows, 1);
        t.seg.assign(rows, lo_);
        const int w = (*z.slot)[z.climb];
        for (std::int64_t row = lo_; row <= z.last; ++row) {
            const auto i = static_cast<std::size_t>(row - lo_);
            const double f = map(lv, row, w)[kFactorAt];
            if (f == 0.0) {
                t.seg[i + 1] = row + 1;  // mant 0.5, ex 1: a product of 1 again
                continue;
            }
            int e = 0;
            t.mant[i + 1] = std::frexp(t.mant[i] * f, &e);
            t.ex[i + 1] = t.ex[i] + e;
            t.seg[i + 1] = t.seg[i];
        }
    }
    zf_.assign(3 * n_, 0.0);
    zpass_.assign(3 * n_, 0.0);
    zend_.assign(3 * n_, 0.0);
    for (std::size_t j = 0; j < 3 * n_; ++j) {
        const Layout::Link& e = L_.edges[j];
        if (e.kind != 2) continue;
        const Layout::ZoneView& z = L_.zones[static_cast<std::size_t>(e.level)];
        const std::int64_t s = lo_ + e.target;
        const double* mp = map(e.level, s, e.slot);
        zf_[j] = mp[kFactorAt];
        if (z.first > top_) continue;  // cut off in every block
        const double* u = up(e.level, s + 1);
        zpass_[j] = mp[kFactorAt] * u[kFactorAt];
        zend_[j] = chance_of_ending(mp) + mp[kFactorAt] * chance_of_ending(u);
    }
    const double blocks = static_cast<double>(top_ + 1);
    for (std::int64_t h = 0; h <= top_; ++h) {
        block(h);
        if (!monitor_.keep_going(std::min(0.95, static_cast<double>(h + 1) / blocks))) throw Cancelled{};
    }
    for (int lv = 0; lv < kLadderLevels; ++lv) {
        if (totals_[static_cast<std::size_t>(lv)].nk == 0) continue;
        zone_ends(lv);
        if (!monitor_.keep_going(std::min(0.999, 0.95 + 0.05 * (lv + 1) / kLadderLevels))) throw Cancelled{};
    }

    // The figures, and the final balances in ascending order (the ends at
    // one balance together).
    double* f = out.figures;
    std::fill(f, f + kFigures, 0.0);
    std::vector<std::size_t> order(ends_.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return ends_[a].cents != ends_[b].cents ? ends_[a].cents < ends_[b].cents : ends_[a].kind < ends_[b].kind;
    });
    double mass = 0.0;
    for (std::size_t j : order) {
        const End& e = ends_[j];
        const double balance = corvane::cents_value(e.cents);
        f[e.kind] += e.mass;
        f[kFinalAt] += e.mass * balance;
        mass += e.mass;
        if (!out.final_balance.empty() && out.final_balance.back() == balance) {
            out.final_prob.back() += e.mass;
        } else if (e.mass != 0.0) {
            out.final_balance.push_back(balance);
            out.final_prob.push_back(e.mass);
        }
    }
    f[kSpinsAt] = visits_ - 1.0;  // the start reads the table's previous result
    f[kSpinsAt + 1] = staked_;
    out.mass = mass;
    out.band = band_;
    out.cuts = cuts_;
}

}  // namespace

Distribution forward_pass(const ZoneSolve& solve, Monitor& monitor) {
    Distribution out;
    if (solve.ended_at_once()) {
        const PlanTerms& r = solve.terms();
        std::memcpy(out.figures, solve.figures(), sizeof out.figures);
        out.final_balance = {r.balance0};
        out.final_prob = {1.0};
        out.mass = 1.0;
        return out;
    }
    Forward fw(solve, monitor);
    fw.run(out);
    if (!monitor.keep_going(1.0)) throw Cancelled{};
    return out;
}

}  // namespace zone
}  // namespace odds
