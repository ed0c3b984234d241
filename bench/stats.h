#pragma once
// Figures over repeated runs and the throw-away data folder, shared by the benchmarks.
#include <algorithm>
#include <chrono>
#include <cstddef>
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
