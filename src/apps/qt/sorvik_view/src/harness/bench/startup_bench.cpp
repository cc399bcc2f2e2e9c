// bench_startup: wall time from exec to the first painted main window and peak
// resident memory of sorvik-view (offscreen, direct mode, simulated devices),
// each also as a ratio to a minimal Qt Widgets window built the same way.
// The two programs run in turn, the order swapped every round, so that a load
// that comes and goes weighs on both alike. Counters: view_ms, minimal_ms and
// wall_ratio (medians of the rounds; the ratio of each round, then its median),
// ratio_min, ratio_max, view_rss_mb, minimal_rss_mb, rss_ratio (means), and
// load_start / load_end (the one-minute load average).

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

extern char** environ;

namespace {

struct sample {
    double wall_ms = 0.0;
    double rss_mb = 0.0;
    bool ok = false;
};

// Runs program with the given extra environment; waits for "first-paint" on
// its standard output (bounded by the program itself quitting) and its exit.
sample run_once(const std::string& program, const std::vector<std::string>& extra_env) {
    sample out;
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) {
        return out;
    }
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        env_text.emplace_back(*e);
    }
    for (const auto& e : extra_env) {
        env_text.push_back(e);
    }
    std::vector<char*> envp;
    for (auto& e : env_text) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::string arg0 = program;
    char* argv[] = {arg0.data(), nullptr};

    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        ::execve(program.c_str(), argv, envp.data());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    std::string seen;
    char buffer[4096];
    bool painted = false;
    while (!painted) {
        const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        seen.append(buffer, static_cast<std::size_t>(n));
        if (seen.find("first-paint\n") != std::string::npos) {
            painted = true;
            out.wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        }
    }
    // Drain until the program closes its output, then collect it.
    while (::read(pipe_fds[0], buffer, sizeof buffer) > 0) {}
    ::close(pipe_fds[0]);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    out.rss_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
    out.ok = painted && WIFEXITED(status);
    return out;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n == 0 ? 0.0 : (n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0);
}

double load_average() {
    std::ifstream in("/proc/loadavg");
    double one = 0.0;
    in >> one;
    return one;
}

std::filesystem::path demo_folder() {
    const auto folder = std::filesystem::temp_directory_path() / ("sorvik-bench-startup-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder / "appdata" / "Sorvik");
    std::filesystem::create_directories(folder / "config");
    std::ofstream(folder / "appdata" / "Sorvik" / "sorvik-view-config.json")
        << R"({"connection":{"port":1},"direct":{"service":{"sim":{"enable":true},)"
        << R"("vareknet":{"enable_udp_scan":false}}}})";
    return folder;
}

void bench_startup(benchmark::State& state) {
    const auto folder = demo_folder();
    const std::vector<std::string> env = {
        "QT_QPA_PLATFORM=offscreen",
        "APPDATA=" + (folder / "appdata").string(),
        "XDG_CONFIG_HOME=" + (folder / "config").string(),
    };
    std::vector<double> view_ms, minimal_ms, ratios;
    double view_rss = 0, minimal_rss = 0;
    // One run of each first, unmeasured: the files of both come into the page cache.
    (void)run_once(SORVIK_VIEW_PROBE_BINARY, env);
    (void)run_once(SORVIK_MINIMAL_WINDOW_BINARY, env);
    const double load_start = load_average();
    for (auto _ : state) {
        const bool view_first = view_ms.size() % 2 == 1;
        sample view, minimal;
        if (view_first) {
            view = run_once(SORVIK_VIEW_PROBE_BINARY, env);
            minimal = run_once(SORVIK_MINIMAL_WINDOW_BINARY, env);
        } else {
            minimal = run_once(SORVIK_MINIMAL_WINDOW_BINARY, env);
            view = run_once(SORVIK_VIEW_PROBE_BINARY, env);
        }
        if (!minimal.ok || !view.ok) {
            state.SkipWithError("a program did not paint its window");
            break;
        }
        state.SetIterationTime(view.wall_ms / 1000.0);
        view_ms.push_back(view.wall_ms);
        minimal_ms.push_back(minimal.wall_ms);
        ratios.push_back(view.wall_ms / minimal.wall_ms);
        view_rss += view.rss_mb;
        minimal_rss += minimal.rss_mb;
    }
    if (!ratios.empty()) {
        const auto runs = static_cast<double>(ratios.size());
        state.counters["view_ms"] = median(view_ms);
        state.counters["minimal_ms"] = median(minimal_ms);
        state.counters["wall_ratio"] = median(ratios);
        state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
        state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
        state.counters["view_rss_mb"] = view_rss / runs;
        state.counters["minimal_rss_mb"] = minimal_rss / runs;
        state.counters["rss_ratio"] = view_rss / minimal_rss;
        state.counters["load_start"] = load_start;
        state.counters["load_end"] = load_average();
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

BENCHMARK(bench_startup)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

}  // namespace
