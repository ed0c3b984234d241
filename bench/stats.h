#pragma once
// Figures over repeated runs and the throw-away data folder, shared by the benchmarks.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace kyv::bench {

// The sample at fraction `p` (0 to 1) of the sorted samples; 0 when there are none.
inline double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

inline double Median(std::vector<double> v) { return Percentile(std::move(v), 0.5); }

// Runs `fn` `runs` times and answers the median run time in seconds.
template <class F>
double MedianSeconds(int runs, F&& fn) {
    std::vector<double> seconds;
    for (int i = 0; i < runs; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        fn();
        seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return Median(std::move(seconds));
}

// A figure beside its limit, both measured in the same run, alternately.
struct Paired {
    double figure = 0;  // median seconds
    double limit = 0;   // median seconds
    double ratio = 0;   // median of the run-by-run ratios figure / limit
};

// Times `figure` and `limit` in turn, figure first, `runs` times each, so a change of the machine's
// speed reaches both alike. `before` (untimed) runs ahead of every timed call.
template <class F, class L, class B>
Paired Alternate(int runs, F&& figure, L&& limit, B&& before) {
    std::vector<double> a, b, r;
    auto time = [&](auto& fn) {
        before();
        auto t0 = std::chrono::steady_clock::now();
        fn();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    for (int i = 0; i < runs; ++i) {
        a.push_back(time(figure));
        b.push_back(time(limit));
        r.push_back(b.back() > 0 ? a.back() / b.back() : 0);
    }
    return {Median(a), Median(b), Median(r)};
}

template <class F, class L>
Paired Alternate(int runs, F&& figure, L&& limit) {
    return Alternate(runs, figure, limit, [] {});
}

// One line: what was measured and its median, the limit and its median, in milliseconds, and the
// ratio.
inline void PrintPaired(std::string_view what, const Paired& p, std::string_view limit) {
    std::printf("  %-46.*s %9.2f ms   %-40.*s %9.2f ms   ratio %5.2f\n", static_cast<int>(what.size()), what.data(),
                1000 * p.figure, static_cast<int>(limit.size()), limit.data(), 1000 * p.limit, p.ratio);
}

// A fresh folder under the temporary folder that stands in for the home and configuration
// folders, so a benchmark never touches the real ones.
inline std::filesystem::path TempHome(std::string_view name) {
    auto home = std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
    return home;
}

}  // namespace kyv::bench
