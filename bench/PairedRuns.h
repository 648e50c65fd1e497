#pragma once
// Two builds measured side by side in one run: their runs interleave in pairs (the earlier build
// first in every other pair), so that a change of the machine's load meets both. Each build's
// figure is the median of its runs, and the change is taken pair by pair, this build's run against
// the earlier build's run of the same pair: its median, least and most.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace quorvel::bench {

/// QUORVEL_BENCH_REPEAT: the runs (or pairs of runs) to take the medians of, 1 to 20; 1 if unset.
inline int repeatCount() {
    const char* text = std::getenv("QUORVEL_BENCH_REPEAT");
    const int n = text != nullptr ? std::atoi(text) : 1;
    return n >= 1 && n <= 20 ? n : 1;
}

/// The median of `values`; -1 when there are none.
inline double median(std::vector<double> values) {
    if (values.empty()) {
        return -1;
    }
    std::sort(values.begin(), values.end());
    const size_t half = values.size() / 2;
    return values.size() % 2 == 1 ? values[half] : (values[half - 1] + values[half]) / 2;
}

/// The medians of an earlier build's runs and of this build's, and the change of each pair in per
/// cent (from 1.31 to 1.48: +13).
struct Paired {
    double before = -1;
    double after = -1;
    double change = 0;
    double least = 0;
    double most = 0;
    bool ok = false;
};

inline Paired paired(const std::vector<double>& before, const std::vector<double>& after) {
    Paired p;
    p.before = median(before);
    p.after = median(after);
    std::vector<double> changes;
    for (size_t i = 0; i < before.size() && i < after.size(); ++i) {
        if (before[i] <= 0) {
            return p;
        }
        changes.push_back((after[i] - before[i]) / before[i] * 100.0);
    }
    if (changes.empty()) {
        return p;
    }
    p.change = median(changes);
    p.least = *std::min_element(changes.begin(), changes.end());
    p.most = *std::max_element(changes.begin(), changes.end());
    p.ok = true;
    return p;
}

/// "1.32 / 1.54, +17% (pairs +12% to +22%)", the medians with `digits` decimals.
inline std::string describe(const Paired& p, int digits) {
    char text[160];
    if (!p.ok) {
        std::snprintf(text, sizeof text, "%.*f / %.*f", digits, p.before, digits, p.after);
    } else {
        std::snprintf(text, sizeof text, "%.*f / %.*f, %+.1f%% (pairs %+.1f%% to %+.1f%%)", digits,
                      p.before, digits, p.after, p.change, p.least, p.most);
    }
    return text;
}

}  // namespace quorvel::bench
