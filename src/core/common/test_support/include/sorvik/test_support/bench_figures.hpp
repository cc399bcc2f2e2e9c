#pragma once
// Figures every benchmark program reports beside its timings: the median of its
// rounds and the machine's load while it ran (header-only, with no GoogleTest).

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace sorvik::test_support {

// The middle value (the mean of the two middle ones for an even count); 0 for none.
inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n == 0 ? 0.0 : (n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0);
}

// The load averages over one, five and fifteen minutes as the system gives
// them ("0.52 0.61 0.70"); "?" where it does not.
inline std::string load_averages() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    if (!(in >> one >> five >> fifteen)) return "?";
    return one + " " + five + " " + fifteen;
}

// The one-minute load average; 0 where the system does not give it.
inline double load_average() {
    std::ifstream in("/proc/loadavg");
    double one = 0.0;
    in >> one;
    return one;
}

}  // namespace sorvik::test_support
