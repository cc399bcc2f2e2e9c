// bench_startup: wall time from exec to the first painted main window and peak
// resident memory of sorvik-view (offscreen, direct mode, simulated devices),
// each also as a ratio to a minimal Qt Widgets window built the same way.
// Counters: view_ms, minimal_ms, wall_ratio, view_rss_mb, minimal_rss_mb, rss_ratio.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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
    double view_ms = 0, minimal_ms = 0, view_rss = 0, minimal_rss = 0;
    int runs = 0;
    for (auto _ : state) {
        const sample minimal = run_once(SORVIK_MINIMAL_WINDOW_BINARY, env);
        const sample view = run_once(SORVIK_VIEW_PROBE_BINARY, env);
        if (!minimal.ok || !view.ok) {
            state.SkipWithError("a program did not paint its window");
            break;
        }
        state.SetIterationTime(view.wall_ms / 1000.0);
        view_ms += view.wall_ms;
        minimal_ms += minimal.wall_ms;
        view_rss += view.rss_mb;
        minimal_rss += minimal.rss_mb;
        ++runs;
    }
    if (runs > 0) {
        state.counters["view_ms"] = view_ms / runs;
        state.counters["minimal_ms"] = minimal_ms / runs;
        state.counters["wall_ratio"] = view_ms / minimal_ms;
        state.counters["view_rss_mb"] = view_rss / runs;
        state.counters["minimal_rss_mb"] = minimal_rss / runs;
        state.counters["rss_ratio"] = view_rss / minimal_rss;
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

BENCHMARK(bench_startup)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
