// bench_startup: wall time from exec to the first painted main window and peak
// resident memory of sorvik-view (offscreen, direct mode, simulated devices),
// each also as a ratio to a minimal Qt Widgets window built the same way.
// The programs run in turn, the order rotating every round, so that a load
// that comes and goes weighs on all alike; each run of the program starts from
// a settings folder of its own, made anew from the case's stored settings.
// Arguments: stored math rows, simulated devices. With stored rows, the same
// devices without rows run in the rounds too: rows_ratio is the start-up with
// rows against that without.
// Counters: view_ms, minimal_ms and wall_ratio (medians of the rounds; the
// ratio of each round, then its median), ratio_min, ratio_max, view_rss_mb,
// minimal_rss_mb, rss_ratio (means), with rows also no_rows_ms, rows_ratio,
// rows_ratio_min, rows_ratio_max, and load_start / load_end (the one-minute
// load average).

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <sorvik/test_support/bench_figures.hpp>
#include <sorvik/test_support/child_environment.hpp>

namespace {

using sorvik::test_support::load_average;
using sorvik::test_support::median;

struct sample {
    double wall_ms = 0.0;
    // From the first paint to "math-values", "math-shown" and "math-computed"
    // (SORVIK_PROBE_UNTIL_COMPUTED); -1: not said.
    double values_ms = -1.0;
    double shown_ms = -1.0;
    double computed_ms = -1.0;
    double rss_mb = 0.0;
    bool ok = false;
    // The run used its case's folders (its program log is in the case's data folder).
    bool on_case = true;
};

// Runs program with the given extra environment; reads its standard output
// until it closes it (bounded by the program itself quitting) and waits for
// its exit, noting when it says "first-paint", then "math-values",
// "math-shown" and "math-computed".
sample run_once(const std::string& program, const std::vector<std::string>& extra_env) {
    sample out;
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) {
        return out;
    }
    std::vector<std::string> env_text = sorvik::test_support::child_environment(extra_env);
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
        // Qt's warnings would fill the benchmark's report.
        const int quiet = ::open("/dev/null", O_WRONLY);
        if (quiet >= 0) ::dup2(quiet, STDERR_FILENO);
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
    // Each line is timed at the read that brought it, lines that came together
    // alike (the math lines in the read of the first paint: 0 after it).
    for (;;) {
        const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        seen.append(buffer, static_cast<std::size_t>(n));
        const double now_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (!painted && seen.find("first-paint\n") != std::string::npos) {
            painted = true;
            out.wall_ms = now_ms;
        }
        if (!painted) continue;
        const double since_paint = now_ms - out.wall_ms;
        if (out.values_ms < 0 && seen.find("math-values\n") != std::string::npos) out.values_ms = since_paint;
        if (out.shown_ms < 0 && seen.find("math-shown\n") != std::string::npos) out.shown_ms = since_paint;
        if (out.computed_ms < 0 && seen.find("math-computed\n") != std::string::npos) out.computed_ms = since_paint;
    }
    ::close(pipe_fds[0]);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    out.rss_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
    out.ok = painted && WIFEXITED(status);
    return out;
}

// The stored settings of one case: the program's configuration (simulated
// devices on, UDP discovery off) and, with rows, the math rows of an earlier run.
struct stored_case {
    std::filesystem::path folder;
    int rows = 0;
    int devices = 0;
    // The program keeps its log in the data folder (the minimal window keeps none).
    bool program_logs = true;
};

void write_case(const stored_case& c) {
    std::filesystem::create_directories(c.folder / "appdata" / "Sorvik");
    std::filesystem::create_directories(c.folder / "config" / "Sorvik technologies inc.");
    std::ofstream config(c.folder / "appdata" / "Sorvik" / "sorvik-view-config.json");
    config << R"({"connection":{"port":1},"direct":{"service":{"sim":{"enable":true)";
    // Two devices are the program's own default set; any other count, one
    // temperature channel each.
    if (c.devices != 2) {
        config << R"(,"devices":{)";
        for (int d = 1; d <= c.devices; ++d) {
            char serial[16];
            std::snprintf(serial, sizeof serial, "SIM%04d", d);
            config << (d > 1 ? "," : "") << '"' << serial << R"(":{"model":"VCP-HOB300","channels":{"temperature":)"
                   << R"({"min":15.0,"max":30.0,"mean":22.0,"stddev":2.0,"period":30000}}})";
        }
        config << "}";
    }
    config << R"(},"vareknet":{"enable_udp_scan":false}}}})";
    if (c.rows > 0) {
        std::ofstream stored(c.folder / "config" / "Sorvik technologies inc." / "SorvikView.conf");
        stored << "[mathChannels]\n";
        for (int i = 0; i < c.rows; ++i) {
            char id[16];
            std::snprintf(id, sizeof id, "MATH:%02d", i);
            stored << i + 1 << "\\id=" << id << '\n'
                   << i + 1 << "\\name=" << id << '\n'
                   << i + 1 << "\\expression=[SIM0001:00] * 2 + " << i << '\n'
                   << i + 1 << "\\unit=arb.unit\n";
        }
        stored << "size=" << c.rows << '\n';
    }
}

// A run of the program from a fresh copy of the case's settings: what one run
// stores (window geometry, choices) never reaches the next.
sample run_case(const std::string& program, const stored_case& c, int run) {
    const std::filesystem::path folder = c.folder.string() + "-run" + std::to_string(run);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    std::filesystem::copy(c.folder, folder, std::filesystem::copy_options::recursive, ec);
    sample out = run_once(program, {
                                       "QT_QPA_PLATFORM=offscreen",
                                       "APPDATA=" + (folder / "appdata").string(),
                                       "XDG_CONFIG_HOME=" + (folder / "config").string(),
                                   });
    out.on_case = !c.program_logs || sorvik::test_support::used_data_folder(folder / "appdata");
    std::filesystem::remove_all(folder, ec);
    return out;
}

struct program_case {
    std::string program;
    const stored_case* stored;
    std::vector<double> wall_ms;
    double rss_mb = 0.0;
};

void bench_startup(benchmark::State& state) {
    const auto base = std::filesystem::temp_directory_path() / ("sorvik-bench-startup-" + std::to_string(::getpid()));
    const int rows = static_cast<int>(state.range(0));
    const int devices = static_cast<int>(state.range(1));
    const stored_case with_rows{base / "case", rows, devices};
    const stored_case without_rows{base / "plain", 0, devices};
    write_case(with_rows);
    if (rows > 0) write_case(without_rows);

    std::vector<program_case> programs = {{SORVIK_MINIMAL_WINDOW_BINARY, &without_rows, {}},
                                          {SORVIK_VIEW_PROBE_BINARY, &with_rows, {}}};
    if (rows > 0) programs.push_back({SORVIK_VIEW_PROBE_BINARY, &without_rows, {}});
    int run = 0;
    // One run of each first, unmeasured: the files of all come into the page cache.
    for (const program_case& p : programs) (void)run_case(p.program, *p.stored, run++);
    const double load_start = load_average();
    std::size_t round = 0;
    for (auto _ : state) {
        bool painted = true;
        for (std::size_t k = 0; k < programs.size(); ++k) {
            program_case& p = programs[(k + round) % programs.size()];
            stored_case run_on = *p.stored;
            run_on.program_logs = p.program != SORVIK_MINIMAL_WINDOW_BINARY;
            const sample s = run_case(p.program, run_on, run++);
            if (!s.on_case) {
                state.SkipWithError("the program did not run on its case's folders: no program log in its APPDATA");
                return;
            }
            painted = painted && s.ok;
            p.wall_ms.push_back(s.wall_ms);
            p.rss_mb += s.rss_mb;
        }
        ++round;
        if (!painted) {
            state.SkipWithError("a program did not paint its window");
            break;
        }
        state.SetIterationTime(programs[1].wall_ms.back() / 1000.0);
    }
    const auto ratios_of = [](const program_case& a, const program_case& b) {
        std::vector<double> out;
        for (std::size_t i = 0; i < a.wall_ms.size() && i < b.wall_ms.size(); ++i) {
            out.push_back(a.wall_ms[i] / b.wall_ms[i]);
        }
        return out;
    };
    const program_case& minimal = programs[0];
    const program_case& view = programs[1];
    const std::vector<double> ratios = ratios_of(view, minimal);
    if (!ratios.empty()) {
        const auto runs = static_cast<double>(ratios.size());
        state.counters["view_ms"] = median(view.wall_ms);
        state.counters["minimal_ms"] = median(minimal.wall_ms);
        state.counters["wall_ratio"] = median(ratios);
        state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
        state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
        state.counters["view_rss_mb"] = view.rss_mb / runs;
        state.counters["minimal_rss_mb"] = minimal.rss_mb / runs;
        state.counters["rss_ratio"] = view.rss_mb / minimal.rss_mb;
        if (rows > 0) {
            const std::vector<double> rows_ratios = ratios_of(view, programs[2]);
            state.counters["no_rows_ms"] = median(programs[2].wall_ms);
            state.counters["rows_ratio"] = median(rows_ratios);
            state.counters["rows_ratio_min"] = *std::min_element(rows_ratios.begin(), rows_ratios.end());
            state.counters["rows_ratio_max"] = *std::max_element(rows_ratios.begin(), rows_ratios.end());
        }
        state.counters["load_start"] = load_start;
        state.counters["load_end"] = load_average();
    }
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
}

// bench_startup_computed: from the first paint until every stored math row
// (one device's channel each; 2 devices, then 20) shows its computed value on
// the Sources tab ("math-computed"), over the rounds:
// computed_ms (median), computed_min, computed_max and the runs that never
// computed within the probe's bound (not_computed); and until the processor
// has given every row a value, as the window has it ("math-values"):
// values_ms (median), values_min, values_max; and until, besides, every row
// in view shows its value ("math-shown"): shown_ms, shown_min, shown_max.
void bench_startup_computed(benchmark::State& state) {
    const auto base = std::filesystem::temp_directory_path() / ("sorvik-bench-computed-" + std::to_string(::getpid()));
    const stored_case rows{base / "case", static_cast<int>(state.range(0)), static_cast<int>(state.range(1))};
    write_case(rows);
    const std::filesystem::path folder = base / "run";
    std::vector<double> computed;
    std::vector<double> values;
    std::vector<double> shown;
    int not_computed = 0;
    const double load_start = load_average();
    for (auto _ : state) {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
        std::filesystem::copy(rows.folder, folder, std::filesystem::copy_options::recursive, ec);
        const sample s = run_once(SORVIK_VIEW_PROBE_BINARY, {
                                                                "QT_QPA_PLATFORM=offscreen",
                                                                "APPDATA=" + (folder / "appdata").string(),
                                                                "XDG_CONFIG_HOME=" + (folder / "config").string(),
                                                                "SORVIK_PROBE_UNTIL_COMPUTED=1",
                                                            });
        if (!s.ok) {
            state.SkipWithError("the program did not paint its window");
            break;
        }
        if (!sorvik::test_support::used_data_folder(folder / "appdata")) {
            state.SkipWithError("the program did not run on its case's folders: no program log in its APPDATA");
            break;
        }
        state.SetIterationTime(s.wall_ms / 1000.0);
        if (s.values_ms >= 0) values.push_back(s.values_ms);
        if (s.shown_ms >= 0) shown.push_back(s.shown_ms);
        if (s.computed_ms < 0) {
            ++not_computed;
        } else {
            computed.push_back(s.computed_ms);
        }
    }
    if (!computed.empty()) {
        state.counters["computed_ms"] = median(computed);
        state.counters["computed_min"] = *std::min_element(computed.begin(), computed.end());
        state.counters["computed_max"] = *std::max_element(computed.begin(), computed.end());
    }
    if (!values.empty()) {
        state.counters["values_ms"] = median(values);
        state.counters["values_min"] = *std::min_element(values.begin(), values.end());
        state.counters["values_max"] = *std::max_element(values.begin(), values.end());
    }
    if (!shown.empty()) {
        state.counters["shown_ms"] = median(shown);
        state.counters["shown_min"] = *std::min_element(shown.begin(), shown.end());
        state.counters["shown_max"] = *std::max_element(shown.begin(), shown.end());
    }
    state.counters["not_computed"] = not_computed;
    state.counters["load_start"] = load_start;
    state.counters["load_end"] = load_average();
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
}

// The default devices alone; with 50 stored math rows; and those rows with 20 devices.
BENCHMARK(bench_startup)
    ->ArgNames({"rows", "devices"})
    ->Args({0, 2})
    ->Args({50, 2})
    ->Args({50, 20})
    ->UseManualTime()
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond);

BENCHMARK(bench_startup_computed)
    ->ArgNames({"rows", "devices"})
    ->Args({50, 2})
    ->Args({50, 20})
    ->UseManualTime()
    ->Iterations(6)
    ->Unit(benchmark::kMillisecond);

}  // namespace
