// Converting a 100 MB binary data log to CSV, next to plainly copying the same bytes;
// and converting a 1,000,000-row log of 10 channels side by side with a plain
// std::to_chars loop that writes the same table (the formatting limit).
// The fixtures are generated at run time in a temporary folder and removed at exit.
#include <benchmark/benchmark.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

#include <sorvik/datalog/convert.hpp>

#include "datalog_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using sorvik::test::datalog_writer;
using sorvik::test::fixture_reading;

// Decimal megabytes, not MiB. The file ends a little above this, since its size is only checked
// against the target after whole chunks.
constexpr std::uint64_t target_bytes = 100ull * 1000 * 1000;

struct fixture {
    fs::path dir;
    fs::path input;
    std::uint64_t rows = 0;
    std::uint64_t input_bytes = 0;

    fixture() {
        // The process id in the folder name keeps two benchmark processes running at once from
        // writing, or removing, each other's files.
        dir = fs::temp_directory_path() / ("sorvik-bench-convert-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        input = dir / "fixture.bin";
        // Two devices with 8 selected channels each: temperatures, humidities and pressures.
        datalog_writer w;
        // Microseconds since the epoch: 1,700,000,000 s is 2023-11-14 22:13:20 UTC.
        w.start_time = 1'700'000'000'000'000;
        w.interval = 1'000'000;
        w.comment = "benchmark fixture";
        for (int d = 0; d < 2; ++d) {
            sorvik::test::fixture_device device{"E0" + std::to_string(1234 + d), "ZAM220", 1, 0, {}};
            for (int c = 0; c < 8; ++c)
                device.channels.push_back({static_cast<std::uint16_t>(c % 3 == 0 ? 0 : c % 3 == 1 ? 4 : 21), 1});
            w.devices.push_back(device);
        }
        std::ofstream out(input, std::ios::binary | std::ios::trunc);
        const auto header = w.header();
        out.write(header.data(), static_cast<std::streamsize>(header.size()));
        input_bytes = header.size();
        // One reading per selected channel, 2 devices times 8, reused for every row. The count
        // must follow the device loops above.
        std::vector<fixture_reading> readings(16);
        std::string chunk;
        // input_bytes grows only when a chunk is flushed, so the loop can end only right after a
        // flush, with the target reached and rows counting exactly what is in the file.
        while (input_bytes < target_bytes) {
            for (int k = 0; k < 16; ++k) {
                const float wave = static_cast<float>(std::sin(static_cast<double>(rows + k) * 0.01));
                const std::uint8_t unit = k % 3 == 0 ? 0x01 : k % 3 == 1 ? 0x04 : 0x09;
                // Column 3 gets an error reading in rows 5, 102, 199 and so on, so the conversion
                // also goes through its error path now and then.
                readings[k] = rows % 97 == 5 && k == 3
                                  ? fixture_reading::of_error(4)
                                  : fixture_reading::of_float(unit, 20.0f + wave * (unit == 0x09 ? 100000.0f : 10.0f));
            }
            // Stamps are one second apart, so no two rows share a whole second and the converter's
            // cached time text cannot be reused from one row to the next.
            chunk += datalog_writer::row(w.start_time + static_cast<std::int64_t>(rows) * 1'000'000, readings);
            ++rows;
            // Rows are gathered into pieces of about 1 MiB to keep the number of stream writes low
            // while the fixture is built.
            if (chunk.size() > (1 << 20)) {
                out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
                input_bytes += chunk.size();
                chunk.clear();
            }
        }
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        input_bytes += chunk.size();
    }
    ~fixture() {
        // The error_code overload reports a failed removal instead of throwing; an exception
        // leaving a destructor would end the process.
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
};

// The file is built on the first call, so a filtered run that needs no fixture does not pay for
// it, and it is removed when statics are destroyed at normal exit. Callers ask for it before their
// timing loop, which keeps the generation out of the measured time.
fixture& shared_fixture() {
    static fixture f;
    return f;
}

void bm_convert_100mb(benchmark::State& state) {
    auto& f = shared_fixture();
    const auto output = f.dir / "out.csv";
    std::uint64_t csv_bytes = 0;
    for (auto _ : state) {
        // A new converter for each iteration, so checking the settings is timed along with the
        // run.
        sorvik::datalog::convert c;
        if (!c.init(f.input, output, 4096, 3, "C", "hPa", "Hz", "V", "A", "W", "m", "ppm", "rh", "sensor_default", ", ",
                    0, 0, false) ||
            !c.run()) {
            // SkipWithError does not leave a range-based loop by itself, so the return is needed
            // here.
            state.SkipWithError("conversion failed");
            return;
        }
        csv_bytes += fs::file_size(output);
    }
    const auto iterations = static_cast<double>(state.iterations());
    // kIsRate divides by the elapsed time of all iterations together, so the rows of one pass are
    // multiplied by the iteration count first.
    state.counters["rows_per_s"] =
        benchmark::Counter(static_cast<double>(f.rows) * iterations, benchmark::Counter::kIsRate);
    // csv_bytes was summed inside the loop and already covers every iteration, so it is not
    // multiplied again.
    state.counters["csv_MB_per_s"] =
        benchmark::Counter(static_cast<double>(csv_bytes) / 1e6, benchmark::Counter::kIsRate);
    state.counters["input_MB_per_s"] =
        benchmark::Counter(static_cast<double>(f.input_bytes) * iterations / 1e6, benchmark::Counter::kIsRate);
    // A plain value, not a rate: the size of one CSV, hence the division by the iterations.
    state.counters["csv_MB"] = static_cast<double>(csv_bytes) / iterations / 1e6;
    state.counters["rows"] = static_cast<double>(f.rows);
}
// Real time is used so that waiting for the disk counts, which CPU time would leave out.
BENCHMARK(bm_convert_100mb)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// Reading and writing the same number of bytes as the CSV output, without conversion.
void copy_bytes(benchmark::State& state, const fs::path& from, const fs::path& to) {
    std::vector<char> buffer(1 << 16);
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        // Both streams live inside the iteration, so opening, flushing and closing them are timed
        // too.
        std::ifstream in(from, std::ios::binary);
        std::ofstream out(to, std::ios::binary | std::ios::trunc);
        while (in) {
            in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            // gcount, not the buffer size, is written because the last read is usually short:
            // 150,000 bytes are copied as 65,536, 65,536 and 18,928. That short read also sets the
            // stream state that ends the loop.
            out.write(buffer.data(), in.gcount());
            bytes += static_cast<std::uint64_t>(in.gcount());
        }
    }
    state.counters["MB_per_s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
    state.counters["MB"] = static_cast<double>(bytes) / static_cast<double>(state.iterations()) / 1e6;
}

void bm_copy_csv_bytes(benchmark::State& state) {
    auto& f = shared_fixture();
    const auto csv = f.dir / "out.csv";
    // Takes the CSV left by bm_convert_100mb when that ran first; otherwise one is made here,
    // before any timing. The settings must stay equal to those used there, or the two benchmarks
    // would handle different numbers of bytes.
    if (!fs::exists(csv)) {
        sorvik::datalog::convert c;
        if (!c.init(f.input, csv, 4096, 3, "C", "hPa", "Hz", "V", "A", "W", "m", "ppm", "rh", "sensor_default", ", ", 0,
                    0, false) ||
            !c.run()) {
            state.SkipWithError("conversion failed");
            return;
        }
    }
    copy_bytes(state, csv, f.dir / "copy.csv");
}
BENCHMARK(bm_copy_csv_bytes)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void bm_copy_input_bytes(benchmark::State& state) {
    auto& f = shared_fixture();
    copy_bytes(state, f.input, f.dir / "copy.bin");
}
BENCHMARK(bm_copy_input_bytes)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// 1,000,000 rows of 10 float channels already in their display units, so the
// conversion only formats: the table the reference loop writes too.
struct table_fixture {
    fs::path dir;
    fs::path input;
    std::uint64_t rows = 1'000'000;
    static constexpr int channels = 10;
    // Where the first row starts; reference_table seeks here because it does not parse the header.
    std::size_t header_bytes = 0;

    table_fixture() {
        dir = fs::temp_directory_path() / ("sorvik-bench-table-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        input = dir / "table.bin";
        datalog_writer w;
        w.start_time = 1'700'000'000'000'000;
        w.interval = 1'000'000;
        w.comment = "table fixture";
        sorvik::test::fixture_device device{"E01234", "ZAM220", 1, 0, {}};
        // Even channels and odd channels differ in kind, and the readings below choose their unit
        // by the same parity, so both must change together.
        for (int c = 0; c < channels; ++c)
            device.channels.push_back({static_cast<std::uint16_t>(c % 2 == 0 ? 0 : 4), 1});
        w.devices.push_back(device);
        std::ofstream out(input, std::ios::binary | std::ios::trunc);
        const auto header = w.header();
        header_bytes = header.size();
        out.write(header.data(), static_cast<std::streamsize>(header.size()));
        std::vector<fixture_reading> readings(channels);
        std::string chunk;
        for (std::uint64_t r = 0; r < rows; ++r) {
            for (int k = 0; k < channels; ++k) {
                const double wave = std::sin(static_cast<double>(r) * 0.001 + k);
                // Even columns run from 17 to 25 and odd ones from 25 to 65. In row 0, column 0 is
                // 21.0000 and column 1 is 45 + 20 * sin(1), written as 61.8294.
                readings[k] = k % 2 == 0 ? fixture_reading::of_float(0x01, static_cast<float>(21.0 + 4.0 * wave))
                                         : fixture_reading::of_float(0x04, static_cast<float>(45.0 + 20.0 * wave));
            }
            chunk += datalog_writer::row(w.start_time + static_cast<std::int64_t>(r) * 1'000'000, readings);
            if (chunk.size() > (1 << 20)) {
                out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
                chunk.clear();
            }
        }
        // Writes the rows left after the last full chunk. At 68 bytes a row a chunk is flushed
        // after 15,421 rows, so 64 flushes leave 13,056 rows for this call.
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    ~table_fixture() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
};

table_fixture& shared_table() {
    static table_fixture f;
    return f;
}

// The 4 digits and the ", " separator must match what reference_table writes, or the comparison of
// the two tables fails. A refused init skips the run.
bool convert_table(const table_fixture& f, const fs::path& output) {
    sorvik::datalog::convert c;
    return c.init(f.input, output, 4096, 4, "C", "hPa", "Hz", "V", "A", "W", "m", "ppm", "rh", "sensor_default", ", ",
                  0, 0, false) &&
           c.run();
}

std::uint32_t load_be32(const char* p) {
    std::uint32_t v = 0;
    // The cast to unsigned char stops a byte of 0x80 or more from being sign-extended over the
    // bits already gathered. The bytes 41 A8 00 00 give 0x41A80000, which is 21.0 as a float.
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

std::int64_t load_be64(const char* p) {
    // Gathered unsigned, since shifting into the sign bit is no matter there, and turned signed at
    // the end.
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return static_cast<std::int64_t>(v);
}

// Needs v from 0 to 99: 7 gives "07". Returns the place after the second digit and writes no
// terminator.
char* put2(char* p, int v) {
    *p++ = static_cast<char>('0' + v / 10);
    *p++ = static_cast<char>('0' + v % 10);
    return p;
}

// The plain loop: read the rows in large blocks, write the local time text
// ("Tue Nov 14 22:13:20 2023", one localtime_r per row) and each float with
// std::to_chars and 4 decimals, ", " between cells, CR LF after each line.
std::uint64_t reference_table(const table_fixture& f, const fs::path& output) {
    // Indexed by tm_wday and tm_mon, which both count from 0, with Sunday and January first.
    static constexpr const char* weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::size_t row_size = 8 + 6 * table_fixture::channels;
    std::ifstream in(f.input, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(f.header_bytes));
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    // A whole number of 68-byte rows, so no row is split between two reads. The last of the 245
    // reads brings the remaining 576 rows.
    std::vector<char> block(row_size * 4096);
    std::string text;
    std::uint64_t written = 0;
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        const auto rows = static_cast<std::size_t>(in.gcount()) / row_size;
        text.clear();
        for (std::size_t r = 0; r < rows; ++r) {
            const char* row = block.data() + r * row_size;
            // Room for the widest line: 24 characters of time with a four-digit year, ten cells of
            // at most 47 (separator, sign, 39 digits, point, 4 decimals) and CR LF make 496. More
            // channels or decimals need a larger buffer.
            char line[512];
            char* p = line;
            const std::time_t seconds = static_cast<std::time_t>(load_be64(row) / 1'000'000);
            std::tm tm{};
            ::localtime_r(&seconds, &tm);
            std::memcpy(p, weekdays[tm.tm_wday], 3);
            p += 3;
            *p++ = ' ';
            std::memcpy(p, months[tm.tm_mon], 3);
            p += 3;
            *p++ = ' ';
            *p++ = tm.tm_mday < 10 ? ' ' : static_cast<char>('0' + tm.tm_mday / 10);
            *p++ = static_cast<char>('0' + tm.tm_mday % 10);
            *p++ = ' ';
            p = put2(p, tm.tm_hour);
            *p++ = ':';
            p = put2(p, tm.tm_min);
            *p++ = ':';
            p = put2(p, tm.tm_sec);
            *p++ = ' ';
            p = std::to_chars(p, line + sizeof line, tm.tm_year + 1900).ptr;
            for (int k = 0; k < table_fixture::channels; ++k) {
                // A reading takes 6 bytes after the 8-byte stamp, and its float starts at the
                // third: column 1 is read from bytes 16 to 19.
                const std::uint32_t bits = load_be32(row + 8 + 6 * k + 2);
                float value;
                std::memcpy(&value, &bits, sizeof value);
                *p++ = ',';
                *p++ = ' ';
                p = std::to_chars(p, line + sizeof line, value, std::chars_format::fixed, 4).ptr;
            }
            *p++ = '\r';
            *p++ = '\n';
            text.append(line, p);
        }
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        // Counts the rows' text only, as this loop writes no header lines.
        written += text.size();
    }
    return written;
}

std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Both in one run, each iteration timing one conversion and one reference pass on the
// same thread; the counters give each one's CSV rate and their ratio.
void bm_convert_against_to_chars_1m_rows(benchmark::State& state) {
    auto& f = shared_table();
    const auto converted = f.dir / "converted.csv";
    const auto reference = f.dir / "reference.csv";
    // The two must write the same table, or the comparison means nothing.
    if (!convert_table(f, converted)) {
        state.SkipWithError("conversion failed");
        return;
    }
    reference_table(f, reference);
    {
        // This scope frees both texts before the timing starts; at 116 bytes a line each holds
        // about 116 MB.
        const auto a = file_text(converted);
        const auto b = file_text(reference);
        std::size_t at = 0;
        // Steps over the converter's 8 header lines, which the reference does not have, so that at
        // stands on the first row. A change in the number of header lines must be followed here.
        for (int line = 0; line < 8; ++line) at = a.find('\n', at) + 1;
        if (a.compare(at, std::string::npos, b) != 0) {
            state.SkipWithError("converter and reference loop wrote different tables");
            return;
        }
    }
    double convert_seconds = 0;
    double reference_seconds = 0;
    std::uint64_t convert_bytes = 0;
    std::uint64_t reference_bytes = 0;
    using clock = std::chrono::steady_clock;
    for (auto _ : state) {
        const auto t0 = clock::now();
        if (!convert_table(f, converted)) {
            state.SkipWithError("conversion failed");
            return;
        }
        // Ends the conversion's span and starts the reference's. The file size is asked after t2,
        // so it falls in neither.
        const auto t1 = clock::now();
        reference_bytes += reference_table(f, reference);
        const auto t2 = clock::now();
        convert_bytes += fs::file_size(converted);
        convert_seconds += std::chrono::duration<double>(t1 - t0).count();
        reference_seconds += std::chrono::duration<double>(t2 - t1).count();
    }
    // Worked out from the separate spans, because the framework's own time covers both passes and
    // a kIsRate counter would divide by their sum.
    const double convert_rate = static_cast<double>(convert_bytes) / 1e6 / convert_seconds;
    const double reference_rate = static_cast<double>(reference_bytes) / 1e6 / reference_seconds;
    state.counters["convert_MB_per_s"] = convert_rate;
    state.counters["to_chars_MB_per_s"] = reference_rate;
    // Above 1 the converter writes its CSV faster than the plain loop.
    state.counters["ratio"] = convert_rate / reference_rate;
    state.counters["convert_rows_per_s"] =
        static_cast<double>(f.rows) * static_cast<double>(state.iterations()) / convert_seconds;
}
BENCHMARK(bm_convert_against_to_chars_1m_rows)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
