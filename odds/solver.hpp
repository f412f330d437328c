// Absorbing Markov chains whose every state has three outcomes with fixed
// probabilities, solved exactly for several values at once.
//
// x = Q x + b, where b holds each state's own reward and what its steps into
// absorbing states (terminals) bring. The strongly connected components of
// the transient states come out of Tarjan's algorithm with every component
// after all the components it can reach, so each one is solved with its
// successors' values already known (scc.hpp). A component is solved by elimination
// without pivoting on a band matrix, its states ordered by a key the caller
// chooses (balance first keeps the band narrow). The pivots are the
// probabilities of leaving a state (the Grassmann-Taksar-Heyman form), so
// nothing is ever subtracted: no cancellation, even where a state almost
// never leaves its component.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "odds.hpp"
#include "scc.hpp"

namespace odds {

struct Chain3 {
    std::size_t n = 0;
    std::vector<std::int32_t> succ;  // 3 per state: a state, or -1 - terminal id
    double p[3] = {0.0, 0.0, 0.0};   // probability of each outcome
    int k = 1;                       // values per state
    std::vector<double> terminal;    // k values per terminal
};

// A state's own reward for each value: `reward(i, out)` adds to out[0..k).
// `key(i)` orders the states of one component. Values land in `x` (n * k).
// `done(states)` is told how many states are solved so far and may throw.
template <class Reward, class Key, class Progress>
class Solver {
public:
    Solver(const Chain3& c, Reward& reward, Key& key, Progress& done, std::vector<double>& x)
        : c_(c), succ_(c.succ.data()), ku_(static_cast<std::size_t>(c.k)), reward_(reward), key_(key),
          done_(done), x_(x), local_(c.n, -1) {
        x_.assign(c.n * ku_, 0.0);
    }

    // Each component is solved as it closes, after every component it can
    // reach (scc.hpp).
    void run() {
        strong_components<3>(
            c_.n,
            [&](std::int32_t v, int e) {
                return succ_[3 * static_cast<std::size_t>(v) + static_cast<std::size_t>(e)];
            },
            [&](const std::vector<std::int32_t>& members) { close(members); });
    }

private:
    void close(const std::vector<std::int32_t>& members) {
        members_ = members;
        if (members_.size() == 1) {
            solve_alone(members_[0]);
        } else {
            solve_component();
        }
        solved_ += members_.size();
        // Told in steps of this many states, so that small components cost
        // nothing to report.
        if (solved_ - reported_ >= 4096) {
            reported_ = solved_;
            done_(solved_);
        }
    }

    const double* value_of(std::int32_t w) const {
        return w >= 0 ? &x_[static_cast<std::size_t>(w) * ku_] : &c_.terminal[static_cast<std::size_t>(-1 - w) * ku_];
    }

    // A component of one state, with or without a step back to itself.
    void solve_alone(std::int32_t v) {
        double* xv = &x_[static_cast<std::size_t>(v) * ku_];
        reward_(v, xv);
        double out = 0.0;
        for (int e = 0; e < 3; ++e) {
            const std::int32_t w = succ_[3 * static_cast<std::size_t>(v) + static_cast<std::size_t>(e)];
            if (w == v) continue;
            out += c_.p[e];
            const double* src = value_of(w);
            for (std::size_t j = 0; j < ku_; ++j) xv[j] += c_.p[e] * src[j];
        }
        if (!(out > 0.0)) throw std::runtime_error("the chain has a state that never ends");
        for (std::size_t j = 0; j < ku_; ++j) xv[j] /= out;
    }

    double& at(std::size_t i, std::size_t j) { return band_[i * width_ + (j + lbw_ - i)]; }

    // The members in key order, their band and right-hand sides: steps
    // within the component in the band, steps out of it (to solved states
    // or terminals) in the right-hand side and the chance of leaving.
    void set_up_band() {
        const std::size_t m = members_.size();
        std::sort(members_.begin(), members_.end(),
                  [&](std::int32_t a, std::int32_t b) { return key_(a) < key_(b); });
        for (std::size_t i = 0; i < m; ++i) local_[static_cast<std::size_t>(members_[i])] = static_cast<std::int32_t>(i);
        std::ptrdiff_t lbw = 0, ubw = 0;
        for (std::size_t i = 0; i < m; ++i) {
            const auto v = static_cast<std::size_t>(members_[i]);
            for (int e = 0; e < 3; ++e) {
                const std::int32_t w = succ_[3 * v + static_cast<std::size_t>(e)];
                if (w < 0 || local_[static_cast<std::size_t>(w)] < 0) continue;
                const std::ptrdiff_t d = local_[static_cast<std::size_t>(w)] - static_cast<std::ptrdiff_t>(i);
                lbw = std::max(lbw, -d);
                ubw = std::max(ubw, d);
            }
        }
        lbw_ = static_cast<std::size_t>(lbw);
        ubw_ = static_cast<std::size_t>(ubw);
        width_ = lbw_ + ubw_ + 1;
        band_.assign(m * width_, 0.0);
        rhs_.assign(m * ku_, 0.0);
        leave_.assign(m, 0.0);
        for (std::size_t i = 0; i < m; ++i) {
            const auto v = static_cast<std::size_t>(members_[i]);
            double* b = &rhs_[i * ku_];
            reward_(static_cast<std::int32_t>(v), b);
            for (int e = 0; e < 3; ++e) {
                const std::int32_t w = succ_[3 * v + static_cast<std::size_t>(e)];
                if (w >= 0 && local_[static_cast<std::size_t>(w)] >= 0) {
                    at(i, static_cast<std::size_t>(local_[static_cast<std::size_t>(w)])) += c_.p[e];
                    continue;
                }
                leave_[i] += c_.p[e];
                const double* src = value_of(w);
                for (std::size_t j = 0; j < ku_; ++j) b[j] += c_.p[e] * src[j];
            }
        }
    }

    // Row by row: fold the earlier states out of row i, then its pivot is the
    // probability of leaving i for a later state or the component.
    void eliminate() {
        const std::size_t m = members_.size();
        pivot_.assign(m, 0.0);
        for (std::size_t i = 0; i < m; ++i) {
            if ((i & 0xFFFF) == 0xFFFF) done_(solved_);
            const std::size_t first = i > lbw_ ? i - lbw_ : 0;
            for (std::size_t j = first; j < i; ++j) {
                double& qij = at(i, j);
                if (qij == 0.0) continue;
                const double w = qij / pivot_[j];
                qij = 0.0;
                const std::size_t last = std::min(m - 1, j + ubw_);
                const double* rowj = &band_[j * width_ + lbw_ + 1];
                double* rowi = &band_[i * width_ + (j + 1 + lbw_ - i)];
                for (std::size_t t = 0; t < last - j; ++t) rowi[t] += w * rowj[t];
                leave_[i] += w * leave_[j];
                for (std::size_t t = 0; t < ku_; ++t) rhs_[i * ku_ + t] += w * rhs_[j * ku_ + t];
            }
            const std::size_t last = std::min(m - 1, i + ubw_);
            pivot_[i] = leave_[i];
            for (std::size_t j = i + 1; j <= last; ++j) pivot_[i] += at(i, j);
            if (!(pivot_[i] > 0.0)) throw std::runtime_error("the chain has states that never end");
        }
    }

    void back_substitute() {
        const std::size_t m = members_.size();
        for (std::size_t ii = m; ii-- > 0;) {
            const std::size_t last = std::min(m - 1, ii + ubw_);
            double* xv = &x_[static_cast<std::size_t>(members_[ii]) * ku_];
            for (std::size_t t = 0; t < ku_; ++t) {
                double s = rhs_[ii * ku_ + t];
                for (std::size_t j = ii + 1; j <= last; ++j) {
                    const double q = at(ii, j);
                    if (q != 0.0) s += q * x_[static_cast<std::size_t>(members_[j]) * ku_ + t];
                }
                xv[t] = s / pivot_[ii];
            }
        }
    }

    void solve_component() {
        set_up_band();
        eliminate();
        back_substitute();
        for (std::int32_t v : members_) local_[static_cast<std::size_t>(v)] = -1;
    }

    const Chain3& c_;
    const std::int32_t* succ_;
    const std::size_t ku_;
    Reward& reward_;
    Key& key_;
    Progress& done_;
    std::vector<double>& x_;

    std::vector<std::int32_t> local_;
    std::vector<std::int32_t> members_;
    std::size_t solved_ = 0, reported_ = 0;

    std::size_t lbw_ = 0, ubw_ = 0, width_ = 1;
    std::vector<double> band_, rhs_, leave_, pivot_;
};

template <class Reward, class Key, class Progress>
void solve(const Chain3& c, Reward&& reward, Key&& key, Progress&& done, std::vector<double>& x) {
    Solver<std::remove_reference_t<Reward>, std::remove_reference_t<Key>, std::remove_reference_t<Progress>>
        solver(c, reward, key, done, x);
    solver.run();
}

}  // namespace odds
