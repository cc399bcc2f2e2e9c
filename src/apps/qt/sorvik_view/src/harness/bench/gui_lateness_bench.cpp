// bench_gui_lateness: lateness of a 5 ms timer on the GUI thread, the full
// program under full load next to a plain Qt Widgets window, in one run.
//
// Full load: direct mode (offscreen) with 50 simulated devices of 7 channels,
// 100 math channels, every channel ticked for Graph and Big View, every row
// logged with the log running, the Graph tab shown. Both programs are
// measurement copies with the probe of tools/gui_lateness_probe.hpp.
//
//   bench_gui_lateness [--seconds N] [--warmup N]    (default 60 s after 8 s)

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sorvik/test_support/bench_figures.hpp>
#include <sorvik/test_support/child_environment.hpp>

namespace {

namespace fs = std::filesystem;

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

// Runs program and returns the probe's line from its standard output.
std::string run(const std::string& program, const std::vector<std::string>& extra_env) {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    std::vector<std::string> env_text = sorvik::test_support::child_environment(extra_env);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string arg0 = program;
    char* argv[] = {arg0.data(), nullptr};
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        std::FILE* e = std::freopen("/dev/null", "w", stderr);
        (void)e;
        ::execve(program.c_str(), argv, envp.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string seen;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) seen.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    std::istringstream lines(seen);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("lateness:", 0) == 0) return line;
    }
    return "no measurement (the program ended early)";
}

}  // namespace

int main(int argc, char** argv) {
    std::string seconds = "60";
    std::string warmup = "8";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--seconds") seconds = argv[i + 1];
        if (a == "--warmup") warmup = argv[i + 1];
    }
    const fs::path folder = fs::temp_directory_path() / ("sorvik-bench-lateness-" + std::to_string(::getpid()));
    fs::create_directories(folder / "appdata" / "Sorvik");
    fs::create_directories(folder / "config");
    std::ofstream(folder / "appdata" / "Sorvik" / "sorvik-view-config.json")
        << R"({"connection":{"port":1},"direct":{"service":{"sim":{"enable":true,"devices":)" << sim_devices_json(50)
        << R"(},"vareknet":{"enable_udp_scan":false}}}})";
    const std::vector<std::string> env = {"QT_QPA_PLATFORM=offscreen", "APPDATA=" + (folder / "appdata").string(),
                                          "XDG_CONFIG_HOME=" + (folder / "config").string(),
                                          "SORVIK_PROBE_SECONDS=" + seconds, "SORVIK_PROBE_WARMUP=" + warmup};
    std::printf("bench_gui_lateness: 5 ms GUI timer over %s s; load average at start %s\n", seconds.c_str(),
                sorvik::test_support::load_averages().c_str());
    std::printf("plain window:          %s\n", run(SORVIK_MINIMAL_LATENESS_BINARY, env).c_str());
    std::printf("sorvik-view full load: %s\n", run(SORVIK_VIEW_LATENESS_BINARY, env).c_str());
    if (!sorvik::test_support::used_data_folder(folder / "appdata")) {
        std::fprintf(stderr,
                     "bench_gui_lateness: the program did not run on its case's folders: no program log in "
                     "its APPDATA\n");
        fs::remove_all(folder);
        return 1;
    }
    std::printf("load average at end %s\n", sorvik::test_support::load_averages().c_str());
    std::error_code ec;
    fs::remove_all(folder, ec);
    return 0;
}
