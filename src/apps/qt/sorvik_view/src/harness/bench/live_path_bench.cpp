// bench_live_path: the cost of the live data path, whole program against the
// sensor stack alone, side by side in one run.
//
// For each device count (default 0 2 10 50) it starts sorvik-view in direct
// mode (offscreen, Sources tab, no math, simulated devices, UDP scan off) and
// measures over a window after a warm-up:
//   - CPU time of the whole process per wall second (% of one core),
//   - voluntary context switches per second over all its threads (each one is
//     a thread going to sleep and being woken: the cross-thread wake-ups),
//   - write() calls per second (with --strace, through strace -f -c),
//   - resident memory at the end of the window;
// then runs bench_direct_idle (the direct poller alone, same devices) for the
// same window. Both use the same simulated device description.
//
//   bench_live_path [--seconds N] [--warmup N] [--devices "0 2 10 50"] [--strace]
//                   [--program PATH] [--stack PATH]
//
// --program/--stack measure other builds (an older sorvik-view, for example).
// Pin it with taskset on a shared machine and note the load average it prints.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sorvik/test_support/bench_figures.hpp>
#include <sorvik/test_support/child_environment.hpp>

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

// The simulated device of bench_direct_idle: 3 described channels, 7 in all.
std::string sim_devices_json(int count) {
    std::string out = "{";
    for (int i = 0; i < count; ++i) {
        char serial[16];
        std::snprintf(serial, sizeof serial, "SIM%04d", 1000 + i);
        if (i > 0) out += ",";
        out += std::string("\"") + serial +
               R"(":{"model":"VCP-WEN420","channels":{)"
               R"("atmospheric_pressure":{"min":98000,"max":103000,"mean":101000,"stddev":300,"period":30000},)"
               R"("temperature":{"min":18,"max":26,"mean":22,"stddev":1.0,"period":30000},)"
               R"("relative_humidity":{"min":30,"max":60,"mean":45,"stddev":2,"period":30000}}})";
    }
    return out + "}";
}

fs::path make_folder(int devices) {
    const fs::path folder =
        fs::temp_directory_path() / ("sorvik-bench-live-" + std::to_string(::getpid()) + "-" + std::to_string(devices));
    fs::create_directories(folder / "appdata" / "Sorvik");
    fs::create_directories(folder / "config");
    std::ofstream(folder / "appdata" / "Sorvik" / "sorvik-view-config.json")
        << R"({"connection":{"port":1},"direct":{"service":{"sim":{"enable":true,"devices":)"
        << sim_devices_json(devices) << R"(},"vareknet":{"enable_udp_scan":false}}}})";
    return folder;
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env, const char* out_path) {
    std::vector<std::string> env_text = sorvik::test_support::child_environment(extra_env);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> arg_text = args;
    std::vector<char*> argv;
    for (auto& a : arg_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (out_path != nullptr) {
            std::FILE* f = std::freopen(out_path, "w", stdout);
            (void)f;
        }
        std::FILE* e = std::freopen("/dev/null", "w", stderr);
        (void)e;
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// utime + stime of the whole process, in seconds.
double process_cpu(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0.0;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    double ticks = 0.0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::atof(field.c_str());
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long long voluntary_switches(pid_t pid) {
    long long total = 0;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::istringstream status(read_file(task.path() / "status"));
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::atoll(line.c_str() + 24);
        }
    }
    return total;
}

double rss_mb(pid_t pid) {
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    }
    return 0.0;
}

struct program_figures {
    double cpu_percent = 0.0;
    double switches_per_s = 0.0;
    double writes_per_s = -1.0;
    double rss = 0.0;
    bool on_case = false;  // it ran on the case's folders (its program log is there)
};

// write() calls counted by strace over the window; -1 when strace failed.
double strace_writes(const std::string& summary_path, double wall) {
    if (!fs::exists(summary_path)) return -1.0;
    const std::string text = read_file(summary_path);  // empty: no call traced
    std::istringstream in(text);
    std::string line;
    const std::regex row(R"(^\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?write\s*$)");
    std::smatch m;
    while (std::getline(in, line)) {
        if (std::regex_match(line, m, row)) return std::atof(m[1].str().c_str()) / wall;
    }
    return 0.0;  // a summary without a write line: none made
}

program_figures measure_program(const std::string& program, int devices, double warmup, double seconds,
                                bool with_strace) {
    program_figures out;
    const fs::path folder = make_folder(devices);
    const std::vector<std::string> env = {"QT_QPA_PLATFORM=offscreen", "APPDATA=" + (folder / "appdata").string(),
                                          "XDG_CONFIG_HOME=" + (folder / "config").string()};
    const pid_t pid = spawn({program}, env, "/dev/null");
    std::this_thread::sleep_for(std::chrono::duration<double>(warmup));
    const double cpu0 = process_cpu(pid);
    const long long sw0 = voluntary_switches(pid);
    const auto t0 = clock_type::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double cpu1 = process_cpu(pid);
    const long long sw1 = voluntary_switches(pid);
    const double wall = std::chrono::duration<double>(clock_type::now() - t0).count();
    out.rss = rss_mb(pid);
    out.cpu_percent = 100.0 * (cpu1 - cpu0) / wall;
    out.switches_per_s = static_cast<double>(sw1 - sw0) / wall;
    if (with_strace) {
        // A window of its own after the CPU window: tracing slows the program.
        const std::string summary = (folder / "strace.txt").string();
        const pid_t tracer =
            spawn({"/usr/bin/strace", "-f", "-c", "-e", "trace=write", "-o", summary, "-p", std::to_string(pid)}, {},
                  "/dev/null");
        const auto s0 = clock_type::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        ::kill(tracer, SIGINT);
        ::waitpid(tracer, nullptr, 0);
        out.writes_per_s = strace_writes(summary, std::chrono::duration<double>(clock_type::now() - s0).count());
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    out.on_case = sorvik::test_support::used_data_folder(folder / "appdata");
    std::error_code ec;
    fs::remove_all(folder, ec);
    return out;
}

double measure_stack(const std::string& stack, int devices, double seconds) {
    const fs::path out_path = fs::temp_directory_path() / ("sorvik-bench-live-stack-" + std::to_string(::getpid()));
    const pid_t pid = spawn({stack, "--devices", std::to_string(devices), "--seconds", std::to_string(seconds)},
                            {"QT_QPA_PLATFORM=offscreen"}, out_path.c_str());
    ::waitpid(pid, nullptr, 0);
    const std::string text = read_file(out_path);
    std::error_code ec;
    fs::remove(out_path, ec);
    std::smatch m;
    if (std::regex_search(text, m, std::regex(R"(= ([\d.]+) % of one core)"))) return std::atof(m[1].str().c_str());
    return -1.0;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 10.0;
    double warmup = 4.0;
    bool with_strace = false;
    std::string program = SORVIK_VIEW_BINARY;
    std::string stack = SORVIK_STACK_BINARY;
    std::vector<int> counts = {0, 2, 10, 50};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else if (a == "--warmup" && i + 1 < argc) {
            warmup = std::atof(argv[++i]);
        } else if (a == "--devices" && i + 1 < argc) {
            counts.clear();
            std::istringstream in(argv[++i]);
            for (int n = 0; in >> n;) counts.push_back(n);
        } else if (a == "--strace") {
            with_strace = true;
        } else if (a == "--program" && i + 1 < argc) {
            program = argv[++i];
        } else if (a == "--stack" && i + 1 < argc) {
            stack = argv[++i];
        } else {
            std::fprintf(stderr,
                         "usage: %s [--seconds N] [--warmup N] [--devices \"0 2 10 50\"] [--strace] "
                         "[--program PATH] [--stack PATH]\n",
                         argv[0]);
            return 2;
        }
    }
    std::printf("bench_live_path: %.0f s per figure after %.0f s warm-up; load average at start %s\n", seconds, warmup,
                sorvik::test_support::load_averages().c_str());
    std::printf("%7s %10s %10s %7s %10s %12s %10s %8s\n", "devices", "program%", "stack%", "ratio", "per-dev%",
                "wakeups/s", "writes/s", "RSS MB");
    double rss_zero = 0.0;
    for (const int n : counts) {
        const program_figures p = measure_program(program, n, warmup, seconds, with_strace);
        if (!p.on_case) {
            std::fprintf(stderr,
                         "bench_live_path: the program did not run on its case's folders (%d devices): no "
                         "program log in its APPDATA\n",
                         n);
            return 1;
        }
        const double s = measure_stack(stack, n, seconds);
        if (n == 0) rss_zero = p.rss;
        char per_device[32] = "-";
        if (n > 0) std::snprintf(per_device, sizeof per_device, "%.2f", p.cpu_percent / n);
        std::printf("%7d %10.1f %10.1f %7.2f %10s %12.0f %10.0f %8.1f\n", n, p.cpu_percent, s,
                    s > 0 ? p.cpu_percent / s : 0.0, per_device, p.switches_per_s, p.writes_per_s, p.rss);
        std::fflush(stdout);
    }
    if (rss_zero > 0.0 && !counts.empty()) {
        std::printf("resident memory ratio %d devices / 0 devices: measured above (0 devices: %.1f MB)\n",
                    counts.back(), rss_zero);
    }
    std::printf("load average at end %s\n", sorvik::test_support::load_averages().c_str());
    return 0;
}
