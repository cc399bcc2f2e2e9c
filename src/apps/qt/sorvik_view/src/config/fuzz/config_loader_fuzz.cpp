// The configuration file as the program reads it: any bytes go through the
// whole loader into the application's configuration record. Nothing may
// crash; every value in use must lie in its key's range; a file the loader
// rewrote must hold exactly the values in use, and when the user's bytes were
// replaced they must be kept in the backup.

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "sorvik/common/config.hpp"
#include "sorvik/view/config.hpp"

namespace {

const std::filesystem::path& folder() {
    static const std::filesystem::path path = [] {
        // Memory-backed where there is such a folder: the loader syncs every
        // file it writes, which on a disk costs more than the rest of a run.
        std::error_code ec;
        const std::filesystem::path shm("/dev/shm");
        const auto root = std::filesystem::is_directory(shm, ec) ? shm : std::filesystem::temp_directory_path();
        auto p = root / ("sorvik-config-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(p);
        return p;
    }();
    // Gone when the fuzzer ends.
    static const struct remover {
        ~remover() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    } remove_at_exit;
    return path;
}

std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

bool duration_ok(std::chrono::milliseconds d) { return d.count() >= 1 && d.count() <= 2147483647; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::filesystem::path file = folder() / "sorvik-view-config.json";
    const std::filesystem::path backup = folder() / "sorvik-view-config.json.bak";
    std::error_code ec;
    std::filesystem::remove(backup, ec);
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << input;
    }

    sorvik::view::config c;
    require(sorvik::common::config::load(folder(), "sorvik-view", true, c));
    require(c.loaded);
    require(c.connection_port >= 1 && c.connection_port <= 65535);
    require(c.vareknet_udp_port >= 1 && c.vareknet_udp_port <= 65535);
    require(c.usb_libusb_events_processing_timeout.count() >= 0 &&
            c.usb_libusb_events_processing_timeout.count() <= 1000000);
    for (const auto d : {c.probe_timeout, c.repeat_interval, c.stale_threshold, c.reconnect_delay, c.math_interval,
                         c.math_watchdog, c.timer_min_interval, c.direct_repeat_interval, c.sim_noise_slow_period,
                         c.vareknet_reconnect_backoff_max, c.ui_render_interval, c.ui_resize_save_debounce}) {
        require(duration_ok(d));
    }
    require(std::isfinite(c.sea_level_pressure) && std::isfinite(c.sim_noise_fast_ratio));
    require(c.sim_devices().is_object());
    (void)c.to_string();

    const std::string after = read(file);
    if (after != input) {
        // Rewritten: what the file holds is what the program uses.
        require(nlohmann::json::parse(after, nullptr, false) == c.to_json());
    }
    if (std::filesystem::exists(backup)) {
        require(read(backup) == input);
    }
    return 0;
}
