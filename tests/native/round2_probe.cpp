// Reads doubles (native binary) from stdin and writes round(x, 2) of each,
// as the strategy module computes it, to stdout in the same form (POSIX:
// stdio is binary there).
#include <cstdio>
#include <vector>

#include "rounding.hpp"

int main() {
    std::vector<double> buffer(1 << 16);
    for (;;) {
        const std::size_t n = std::fread(buffer.data(), sizeof(double), buffer.size(), stdin);
        if (n == 0) break;
        for (std::size_t i = 0; i < n; ++i) buffer[i] = corvane::rounding::round2(buffer[i]);
        if (std::fwrite(buffer.data(), sizeof(double), n, stdout) != n) return 1;
    }
    return std::ferror(stdin) ? 1 : 0;
}
