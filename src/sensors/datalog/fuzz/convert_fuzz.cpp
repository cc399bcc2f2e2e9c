// Feeds arbitrary bytes to the data-log reader and converter as an input file.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include <sorvik/datalog/convert.hpp>

namespace {

const std::filesystem::path& work_dir() {
    static const std::filesystem::path dir = [] {
        auto d = std::filesystem::temp_directory_path() / ("sorvik-fuzz-convert-" + std::to_string(::getpid()));
        std::filesystem::create_directories(d);
        return d;
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = work_dir() / "input.bin";
    const auto output = work_dir() / "output.csv";
    {
        std::ofstream out(input, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    // A small batch exercises the batch arithmetic as well as the header checks.
    const std::uint32_t batch = size % 2 == 0 ? 4096 : 97;
    sorvik::datalog::convert c;
    if (c.init(input, output, batch, 3, "C", "hPa", "Hz", "V", "A", "W", "m", "ppm", "rh", "sensor_default", ", ", 0, 3,
               false)) {
        c.run();
    }
    return 0;
}
