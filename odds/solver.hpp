// Absorbing Markov chains whose every state has three outcomes with fixed
// probabilities, solved exactly for several values at once.
//
// x = Q x + b, where b holds each state's own reward and what its steps into
// absorbing states (terminals) bring. The strongly connected components of
// the transient states come out of Tarjan's algorithm with every component
// after all the components it can reach, so each one is solved with its
// successors' values already known. A component is solved by elimination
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
#include <vector>

#include "odds.hpp"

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
void solve(const Chain3& c, Reward&& reward, Key&& key, Progress&& done, std::vector<double>& x) {
    const std::size_t n = c.n;
    const int k = c.k;
    const auto ku = static_cast<std::size_t>(k);
    x.assign(n * ku, 0.0);
    const std::int32_t* succ = c.succ.data();

    std::vector<std::int32_t> index(n, -1), low(n, 0), local(n, -1);
    std::vector<std::uint8_t> on_stack(n, 0);
    std::vector<std::int32_t> stack;
    struct Frame {
        std::int32_t v;
        int edge;
    };
    std::vector<Frame> calls;
    std::vector<std::int32_t> members;
    std::vector<double> band, rhs, leave, pivot;
    std::int32_t next_index = 0;
    std::size_t solved = 0, reported = 0;

    auto solve_component = [&]() {
        const std::size_t m = members.size();
        if (m == 1) {
            const std::int32_t v = members[0];
            double* xv = &x[static_cast<std::size_t>(v) * ku];
            reward(v, xv);
            double out = 0.0;
            for (int e = 0; e < 3; ++e) {
                const std::int32_t w = succ[3 * static_cast<std::size_t>(v) + static_cast<std::size_t>(e)];
                if (w == v) continue;
                out += c.p[e];
                const double* src = w >= 0 ? &x[static_cast<std::size_t>(w) * ku]
                                           : &c.terminal[static_cast<std::size_t>(-1 - w) * ku];
                for (std::size_t j = 0; j < ku; ++j) xv[j] += c.p[e] * src[j];
            }
            if (!(out > 0.0)) throw std::runtime_error("the chain has a state that never ends");
            for (std::size_t j = 0; j < ku; ++j) xv[j] /= out;
            return;
        }
        std::sort(members.begin(), members.end(),
                  [&](std::int32_t a, std::int32_t b) { return key(a) < key(b); });
        for (std::size_t i = 0; i < m; ++i) local[static_cast<std::size_t>(members[i])] = static_cast<std::int32_t>(i);
        std::ptrdiff_t lbw = 0, ubw = 0;
        for (std::size_t i = 0; i < m; ++i) {
            const auto v = static_cast<std::size_t>(members[i]);
            for (int e = 0; e < 3; ++e) {
                const std::int32_t w = succ[3 * v + static_cast<std::size_t>(e)];
                if (w < 0 || local[static_cast<std::size_t>(w)] < 0) continue;
                const std::ptrdiff_t d = local[static_cast<std::size_t>(w)] - static_cast<std::ptrdiff_t>(i);
                lbw = std::max(lbw, -d);
                ubw = std::max(ubw, d);
            }
        }
        const auto width = static_cast<std::size_t>(lbw + ubw + 1);
        band.assign(m * width, 0.0);
        rhs.assign(m * ku, 0.0);
        leave.assign(m, 0.0);
        auto at = [&](std::size_t i, std::size_t j) -> double& {
            return band[i * width + (j + static_cast<std::size_t>(lbw) - i)];
        };
        for (std::size_t i = 0; i < m; ++i) {
            const auto v = static_cast<std::size_t>(members[i]);
            double* b = &rhs[i * ku];
            reward(static_cast<std::int32_t>(v), b);
            for (int e = 0; e < 3; ++e) {
                const std::int32_t w = succ[3 * v + static_cast<std::size_t>(e)];
                if (w >= 0 && local[static_cast<std::size_t>(w)] >= 0) {
                    at(i, static_cast<std::size_t>(local[static_cast<std::size_t>(w)])) += c.p[e];
                    continue;
                }
                leave[i] += c.p[e];
                const double* src = w >= 0 ? &x[static_cast<std::size_t>(w) * ku]
                                           : &c.terminal[static_cast<std::size_t>(-1 - w) * ku];
                for (std::size_t j = 0; j < ku; ++j) b[j] += c.p[e] * src[j];
            }
        }
        // Row by row: fold the earlier states out of row i, then its pivot is
        // the probability of leaving i for a later state or the component.
        pivot.assign(m, 0.0);
        for (std::size_t i = 0; i < m; ++i) {
            if ((i & 0xFFFF) == 0xFFFF) done(solved);
            const std::size_t first = i > static_cast<std::size_t>(lbw) ? i - static_cast<std::size_t>(lbw) : 0;
            for (std::size_t j = first; j < i; ++j) {
                double& qij = at(i, j);
                if (qij == 0.0) continue;
                const double w = qij / pivot[j];
                qij = 0.0;
                const std::size_t last = std::min(m - 1, j + static_cast<std::size_t>(ubw));
                const double* rowj = &band[j * width + static_cast<std::size_t>(lbw) + 1];
                double* rowi = &band[i * width + (j + 1 + static_cast<std::size_t>(lbw) - i)];
                for (std::size_t t = 0; t < last - j; ++t) rowi[t] += w * rowj[t];
                leave[i] += w * leave[j];
                for (std::size_t t = 0; t < ku; ++t) rhs[i * ku + t] += w * rhs[j * ku + t];
            }
            // What leaves the component from i, directly or through the
            // folded states, plus the steps to later states.
            const std::size_t last = std::min(m - 1, i + static_cast<std::size_t>(ubw));
            pivot[i] = leave[i];
            for (std::size_t j = i + 1; j <= last; ++j) pivot[i] += at(i, j);
            if (!(pivot[i] > 0.0)) throw std::runtime_error("the chain has states that never end");
        }
        for (std::size_t ii = m; ii-- > 0;) {
            const std::size_t last = std::min(m - 1, ii + static_cast<std::size_t>(ubw));
            double* xv = &x[static_cast<std::size_t>(members[ii]) * ku];
            for (std::size_t t = 0; t < ku; ++t) {
                double s = rhs[ii * ku + t];
                for (std::size_t j = ii + 1; j <= last; ++j) {
                    const double q = at(ii, j);
                    if (q != 0.0) s += q * x[static_cast<std::size_t>(members[j]) * ku + t];
                }
                xv[t] = s / pivot[ii];
            }
        }
        for (std::int32_t v : members) local[static_cast<std::size_t>(v)] = -1;
    };

    for (std::size_t root = 0; root < n; ++root) {
        if (index[root] >= 0) continue;
        index[root] = low[root] = next_index++;
        stack.push_back(static_cast<std::int32_t>(root));
        on_stack[root] = 1;
        calls.push_back({static_cast<std::int32_t>(root), 0});
        while (!calls.empty()) {
            const std::int32_t v = calls.back().v;
            const auto vu = static_cast<std::size_t>(v);
            if (calls.back().edge < 3) {
                const std::int32_t w = succ[3 * vu + static_cast<std::size_t>(calls.back().edge)];
                ++calls.back().edge;
                if (w < 0) continue;
                const auto wu = static_cast<std::size_t>(w);
                if (index[wu] < 0) {
                    index[wu] = low[wu] = next_index++;
                    stack.push_back(w);
                    on_stack[wu] = 1;
                    calls.push_back({w, 0});
                } else if (on_stack[wu]) {
                    low[vu] = std::min(low[vu], index[wu]);
                }
                continue;
            }
            calls.pop_back();
            if (!calls.empty()) {
                const auto u = static_cast<std::size_t>(calls.back().v);
                low[u] = std::min(low[u], low[vu]);
            }
            if (low[vu] != index[vu]) continue;
            members.clear();
            for (;;) {
                const std::int32_t w = stack.back();
                stack.pop_back();
                on_stack[static_cast<std::size_t>(w)] = 0;
                members.push_back(w);
                if (w == v) break;
            }
            solve_component();
            solved += members.size();
            if (solved - reported >= 4096) {
                reported = solved;
                done(solved);
            }
        }
    }
}

}  // namespace odds
