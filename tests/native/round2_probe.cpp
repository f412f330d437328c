// Reads doubles (native binary) from stdin and writes round(x, 2) of each,
// as the strategy module computes it, to stdout in the same form.
#include <cstdio>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "rounding.hpp"

int main() {
#ifdef _WIN32
    // Raw bytes both ways: text mode would end the input at the first 0x1a
    // and turn every 0x0a written into 0x0d 0x0a.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    std::vector<double> buffer(1 << 16);
    for (;;) {
        const std::size_t n = std::fread(buffer.data(), sizeof(double), buffer.size(), stdin);
        if (n == 0) break;
        for (std::size_t i = 0; i < n; ++i) buffer[i] = corvane::rounding::round2(buffer[i]);
        if (std::fwrite(buffer.data(), sizeof(double), n, stdout) != n) return 1;
    }
    return std::ferror(stdin) ? 1 : 0;
}
