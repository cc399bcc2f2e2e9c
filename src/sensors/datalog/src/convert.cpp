/*
 * Turns a binary data log into a CSV text file, with readings converted to the units chosen per
 * category. init() stores checked settings and run() does the work: it refuses unsuitable paths,
 * opens the input, locks the target, writes a temporary file beside it and moves that into place
 * at the end. Inside the write, read_header() must come first, because it sets the read position,
 * the row size and the per-column vectors; write_csv_header() then fills the target units, and
 * convert_batch() repeats until the data ends. Steps that fail leave their text in failure_reason_
 * through fail(). The static checks let a caller ask about a path beforehand, some by running the
 * same header reader on a probe object.
 */
#include <sorvik/datalog/convert.hpp>

#include <charconv>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <sorvik/common/endian.hpp>
#include <sorvik/common/file_lock.hpp>
#include <sorvik/common/fs.hpp>
#include <sorvik/common/lock.hpp>
#include <sorvik/common/log.hpp>
#include <sorvik/common/string.hpp>
#include <sorvik/common/time.hpp>
#include <sorvik/logging/error_policy.hpp>
#include <sorvik/logging/interval_csv.hpp>
#include <sorvik/protocol/unit.hpp>
#include <sorvik/protocol/utils.hpp>

namespace sorvik::datalog {

namespace {

// Two magic bytes, one version byte, eight bytes of start time and four of interval: 2 + 1 + 8 + 4
// = 15. read_header() picks the fields out at offsets 0, 2, 3 and 11, so this size and those
// offsets must change together.
constexpr std::size_t fixed_header_size = 15;
constexpr std::uint8_t magic_first = 0x28;
constexpr std::uint8_t magic_second = 0x9B;
constexpr std::uint8_t supported_version = 1;
// One byte of unit, one of type and four of value, as convert_row() takes them apart.
constexpr std::uint64_t reading_size = 6;
constexpr std::uint64_t timestamp_size = 8;
// The answer of unit_from_string() for a name it does not know, by which parse_unit() rejects a
// setting. write_csv_header() also gives it to a column whose chip has no category with a unit
// setting.
constexpr std::uint8_t unit_none = 0xFE;
// A column with this target keeps the unit of its sensor: the header then shows the symbol of the
// chip's default unit, and convert_row() does not count a differing unit as a refusal.
constexpr std::uint8_t unit_sensor_default = 0xFF;
// From this chip number on, the id line of the CSV shows the chip number instead of the channel's
// index.
constexpr std::uint16_t first_derived_chip = 256;

using common::endian::load_u16_be;
using common::endian::load_u32_be;

std::int64_t load_s64_be(const std::uint8_t* p) { return static_cast<std::int64_t>(common::endian::load_u64_be(p)); }

bool local_calendar(std::time_t seconds, std::tm& out) {
#ifdef _WIN32
    return ::localtime_s(&out, &seconds) == 0;
#else
    return ::localtime_r(&seconds, &out) != nullptr;
#endif
}

// Needs a value from 0 to 99: 7 gives "07" and 42 gives "42", while 123 would give a character
// beyond '9' as its first.
void append_two_digits(std::string& out, int value) {
    out += static_cast<char>('0' + value / 10);
    out += static_cast<char>('0' + value % 10);
}

// The local time text of the common runtime's date-time formatter ("Tue Nov 14
// 22:13:20 2023"), written without a format string. Fields outside the ranges this
// handles go through the common formatter itself, so the text never differs.
void append_locale_date_time(std::string& out, std::time_t seconds) {
    static constexpr const char* weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    local_calendar(seconds, tm);
    const int year = tm.tm_year + 1900;
    // Weekday and month index the tables below, and the other fields must fit two digits. The year
    // needs exactly four, as it is written in two halves: 2023 as 20 and 23.
    if (tm.tm_wday < 0 || tm.tm_wday > 6 || tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 0 || tm.tm_mday > 99 ||
        tm.tm_hour < 0 || tm.tm_hour > 99 || tm.tm_min < 0 || tm.tm_min > 99 || tm.tm_sec < 0 || tm.tm_sec > 99 ||
        year < 1000 || year > 9999) {
        out += common::timing::format_locale_date_time(std::chrono::system_clock::time_point{
            std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds{seconds})});
        return;
    }
    out.append(weekdays[tm.tm_wday], 3);
    out += ' ';
    out.append(months[tm.tm_mon], 3);
    out += ' ';
    // The day is padded with a space and not a zero: the 5th gives " 5", the 14th "14".
    out += tm.tm_mday < 10 ? ' ' : static_cast<char>('0' + tm.tm_mday / 10);
    out += static_cast<char>('0' + tm.tm_mday % 10);
    out += ' ';
    append_two_digits(out, tm.tm_hour);
    out += ':';
    append_two_digits(out, tm.tm_min);
    out += ':';
    append_two_digits(out, tm.tm_sec);
    out += ' ';
    append_two_digits(out, year / 100);
    append_two_digits(out, year % 100);
}

// Puts the separator between cells and none at the end. An empty first cell still counts, so such
// a line begins with the separator and its columns stay aligned with the others.
std::string join(const std::vector<std::string>& cells, const std::string& separator) {
    std::string out;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i != 0) out += separator;
        out += cells[i];
    }
    return out;
}

// The output file held for a conversion: the file at the target (an empty
// one made where there is none) with its lock taken, so that no other writer
// starts on it until the finished file takes its place. A file it made and
// that is still empty when the run fails is removed.
class held_output {
public:
    held_output() = default;
    held_output(const held_output&) = delete;
    held_output& operator=(const held_output&) = delete;
    // Removes the placeholder only if the path still names the very file that is open here: device
    // and inode must match, since another file may have taken the name meanwhile. The descriptor
    // is closed last because fstat() needs it for that comparison.
    ~held_output() {
        if (fd_ < 0) return;
        struct stat own {};
        struct stat named {};
        if (made_ && !kept_ && ::fstat(fd_, &own) == 0 && own.st_size == 0 && ::stat(path_.c_str(), &named) == 0 &&
            own.st_dev == named.st_dev && own.st_ino == named.st_ino) {
            ::unlink(path_.c_str());
        }
        ::close(fd_);
    }
    // Empty when the lock is held now; else why not, as failure_reason() says it.
    std::string take(const std::filesystem::path& target) {
        // Stored before the open, as the destructor needs the path on whichever way this function
        // returns. A failed open with error 0 stands for a target that is no regular file;
        // otherwise error holds the system's number.
        path_ = target;
        int error = 0;
        fd_ = common::fs::open_regular_file_to_write(target, error, made_);
        if (fd_ < 0) {
            return error == 0
                       ? std::string(convert::output_not_a_file_reason)
                       : "The output file cannot be opened for writing: " + std::string(std::strerror(error)) + ".";
        }
        common::file_lock::holder by;
        // Here held means that somebody else has the lock, whom the holder describes for the
        // message. The descriptor stays open on this return too, and the destructor closes it.
        if (common::file_lock::try_lock(fd_, by, error) == common::file_lock::outcome::held) {
            return busy_reason(by);
        }
        return {};
    }
    // The finished file took the path: nothing of this one is removed.
    void keep() { kept_ = true; }

    // Static, so that output_busy() can use the same wording without an object that opens or locks
    // the file.
    static std::string busy_reason(const common::file_lock::holder& by) {
        if (by.this_process) return "This program is writing the output file already (a logging run).";
        return "Another program is writing the output file" + common::file_lock::describe_after(by) + ".";
    }

private:
    // Below zero means that nothing was opened, and the destructor then does nothing.
    int fd_ = -1;
    // Set by the open in take() when it had to create the file. A file that was there before is
    // not removed, even if it is empty.
    bool made_ = false;
    bool kept_ = false;
    std::filesystem::path path_;
};

}  // namespace

convert::convert() = default;

// close_files() swallows exceptions from the streams, so none can leave the destructor and end the
// program.
convert::~convert() { close_files(); }

// Checks first and stores afterwards, so a refused call leaves the earlier settings in force and
// changes only failure_reason_. No file is touched here: whether the paths can be used is found
// out by run().
bool convert::init(const std::filesystem::path& input_path, const std::filesystem::path& output_path,
                   std::uint32_t batch_size, int digits, const std::string& temperature_unit,
                   const std::string& pressure_unit, const std::string& frequency_unit, const std::string& voltage_unit,
                   const std::string& current_unit, const std::string& power_unit, const std::string& length_unit,
                   const std::string& concentration_unit, const std::string& relative_humidity_unit,
                   const std::string& light_intensity_unit, const std::string& separator, int decimal_separator,
                   int error_policy, bool write_bom) {
    // The order is part of the meaning: index i holds the unit for category i + 1, so temperature
    // is category 1 and pressure category 2. validate() and write_csv_header() both count on this,
    // and swapping two entries would look names up in the wrong category.
    const std::array<std::string, category_count> unit_names{
        temperature_unit, pressure_unit, frequency_unit,     voltage_unit,           current_unit,
        power_unit,       length_unit,   concentration_unit, relative_humidity_unit, light_intensity_unit};
    if (!validate(batch_size, unit_names, separator, decimal_separator, error_policy)) {
        return false;
    }
    failure_reason_.clear();
    input_path_ = input_path;
    output_path_ = output_path;
    batch_size_ = batch_size;
    digits_ = digits;
    unit_names_ = unit_names;
    separator_ = separator;
    decimal_separator_ = decimal_separator;
    error_policy_ = error_policy;
    write_bom_ = write_bom;
    // convert_batch() resizes this buffer to whole rows within batch_size_, so the reserved room
    // is enough for a whole run and the buffer need not grow between batches.
    batch_buffer_.reserve(batch_size_);
    initialized_ = true;
    return true;
}

// Covers what can be judged without the input. Whether a batch can hold at least one row depends
// on the number of selected channels, so read_header() tests that later.
bool convert::validate(std::uint32_t batch_size, const std::array<std::string, category_count>& unit_names,
                       const std::string& separator, int decimal_separator, int error_policy) {
    if (batch_size == 0) {
        SORVIK_LOG_WARNING("convert: batch_size is 0");
        return fail("The batch size is 0.");
    }
    // With both, a value such as 21,5 would read as two cells and push the rest of the line one
    // column to the right.
    if (decimal_separator == 1 && common::string::contains(separator, ",")) {
        return fail("A decimal comma cannot be used with a comma as field separator.");
    }
    for (std::size_t i = 0; i < category_count; ++i) {
        if (!parse_unit(static_cast<std::uint8_t>(i + 1), unit_names[i])) {
            return fail(fmt::format("Unknown {} unit \"{}\".",
                                    protocol::unit_category_name(static_cast<std::uint8_t>(i + 1)), unit_names[i]));
        }
    }
    // Any other policy would add no cell for an error reading and shift the line.
    if (error_policy < 0 || error_policy > 5) {
        SORVIK_LOG_WARNING("convert: invalid error_policy {}, expected 0 to 5", error_policy);
        return fail("The error policy is not one of those offered.");
    }
    return true;
}

// Only tests the name; the unit found is not kept. write_csv_header() looks it up again for each
// selected channel, once the chip tells the category.
bool convert::parse_unit(std::uint8_t category, const std::string& unit_name) const {
    if (protocol::unit_from_string(category, unit_name) == unit_none) {
        SORVIK_LOG_WARNING("invalid {} unit: {}", protocol::unit_category_name(category), unit_name);
        return false;
    }
    return true;
}

// Returns false in every case, so that a caller can record the reason and leave in one statement.
bool convert::fail(std::string reason) {
    failure_reason_ = std::move(reason);
    return false;
}

// run() calls this function on its own thread: before it opens anything, before each batch and
// once more before the finished file replaces the target. An empty function means that the run
// cannot be stopped.
void convert::set_stop_check(std::function<bool()> stopped) { stopped_ = std::move(stopped); }

void convert::set_step_listener(std::function<void(step)> listener) { step_listener_ = std::move(listener); }

// Records the reason itself, so callers just return false and must not call fail() again, which
// would replace the text.
bool convert::stop_asked() {
    if (!stopped_ || !stopped_()) {
        return false;
    }
    SORVIK_LOG_INFO("convert: stopped at {} rows: the output is left as it was", rows_converted_);
    fail("The conversion was stopped.");
    return true;
}

// Each stream has its own try block, so an exception while closing the input does not keep the
// output from being closed. As failures are dropped here, write_output() flushes beforehand, where
// an error can still be reported.
void convert::close_files() noexcept {
    try {
        if (input_.is_open()) input_.close();
    } catch (...) {}
    try {
        if (output_.is_open()) output_.close();
    } catch (...) {}
}

// Makes a second run() on the same object start afresh. The streams are replaced and not just
// closed, which also drops their error flags and exception masks. The settings from init() and the
// room reserved in batch_buffer_ stay.
void convert::reset() {
    close_files();
    input_ = std::ifstream{};
    output_ = std::ofstream{};
    end_of_data_ = false;
    file_size_ = 0;
    offset_ = 0;
    rows_converted_ = 0;
    trailing_bytes_ = 0;
    selected_count_ = 0;
    row_size_ = 0;
    time_warning_given_ = false;
    shortfalls_ = {};
    time_cached_ = false;
    serials_.clear();
    product_names_.clear();
    device_versions_major_.clear();
    device_versions_minor_.clear();
    channel_counts_.clear();
    chip_ids_.clear();
    selected_.clear();
    target_units_.clear();
    previous_values_.clear();
    readings_.clear();
    refused_.clear();
    refusal_spells_.clear();
    batch_text_.clear();
}

// Returns true only after the finished file has taken the target's place. A false return goes with
// a text in failure_reason_. Bytes left over after the last whole row are logged as a warning and
// do not make the run fail.
bool convert::run() {
    if (!initialized_) {
        SORVIK_LOG_WARNING("convert: not initialized, call init() first");
        return fail("The converter has no settings.");
    }
    reset();
    failure_reason_.clear();
    SORVIK_LOG_INFO("run started");

    // Opening the output truncates it: never when it is the input itself.
    std::error_code same_error;
    // Compares the files themselves and not the spelling of the paths, so a link that leads to the
    // input is caught as well. For an output that does not exist yet the answer is false and the
    // run goes on.
    if (std::filesystem::equivalent(input_path_, output_path_, same_error)) {
        SORVIK_LOG_WARNING("convert: output file({}) is the input file: refusing to overwrite it",
                           common::string::clip(output_path_.string()));
        return fail("The output file is the input file.");
    }

    if (stop_asked()) {
        return false;
    }
    // Opening a pipe waits for a writer and a device may never end: neither is a
    // data log, whose size the conversion needs before it reads a row.
    std::error_code input_error;
    const auto input_status = std::filesystem::status(input_path_, input_error);
    if (!input_error && std::filesystem::exists(input_status) && !std::filesystem::is_regular_file(input_status)) {
        SORVIK_LOG_WARNING("convert: input({}) is not a plain file: not read",
                           common::string::clip(input_path_.string()));
        return fail(input_not_a_file_reason);
    }
    // The same for the output, which would be opened and written directly.
    if (output_not_a_file(output_path_)) {
        SORVIK_LOG_WARNING("convert: output({}) is not a plain file: not written",
                           common::string::clip(output_path_.string()));
        return fail(output_not_a_file_reason);
    }
    enter(step::opening_input);
    // Also fills file_size_, from which read_header() and convert_batch() work out how many whole
    // rows there are.
    if (!common::fs::touch_input(input_, file_size_, input_path_, false)) {
        SORVIK_LOG_WARNING("failed to open files");
        std::error_code ec;
        const auto status = std::filesystem::status(input_path_, ec);
        if (status.type() == std::filesystem::file_type::not_found) {
            return fail("The input file does not exist.");
        }
        return fail("The input file cannot be read.");
    }
    // The CSV is written beside its target and takes the target's place only when
    // complete: a failed run leaves an existing file as it was.
    const auto target = common::fs::write_target(output_path_);
    if (const std::string refusal = output_refusal(target); !refusal.empty()) {
        SORVIK_LOG_WARNING("convert: output file({}) may not be replaced: {}", common::string::clip(target.string()),
                           refusal);
        return fail("The output file cannot be written: " + refusal + ".");
    }
    enter(step::opening_output);
    // Lives until run() returns, so the target stays claimed while the CSV is written and moved
    // into place. On a failed run its destructor takes away an empty file that take() had made.
    held_output held;
    if (const std::string busy = held.take(target); !busy.empty()) {
        SORVIK_LOG_WARNING("convert: output file({}) not written: {}", common::string::clip(target.string()), busy);
        return fail(busy);
    }
    // The suffix goes on the full target path, so both names lie in one folder: out.csv may become
    // out.csv.tmp-1a2b3c4d. The random part keeps apart the temporary files of different runs.
    auto written = target;
    written += ".tmp-" + common::string::make_uuid().substr(0, 8);

    bool ok = write_output(written);
    // Said for failed and stopped runs as well. It needs the per-column counts, which stay until
    // the next reset().
    say_untold_refusals();
    enter(step::writing_output);  // the close may still have to write
    close_files();
    // The last chance to stop: the file is complete and closed, but the target is still untouched.
    // After this the replacement goes through without another question.
    if (ok && stop_asked()) {
        ok = false;
    }
    if (ok) {
        enter(step::replacing_output);
        std::string reason;
        if (!common::fs::commit_file(written, target, reason)) {
            SORVIK_LOG_WARNING("convert: could not move the finished csv({}) over {}: {}",
                               common::string::clip(written.string()), common::string::clip(target.string()), reason);
            ok = fail("The output file cannot be written: " + reason + ".");
        } else {
            // From here on the path names the finished CSV, which the destructor of held must
            // leave alone.
            held.keep();
        }
    }
    if (!ok) {
        // The error of the removal is dropped, so that failure_reason_ goes on telling why the run
        // itself failed.
        std::error_code ignored;
        std::filesystem::remove(written, ignored);
        return false;
    }
    if (trailing_bytes_ != 0) {
        SORVIK_LOG_WARNING("convert: the input ended {} bytes into a row: {} complete rows converted", trailing_bytes_,
                           rows_converted_);
    }
    SORVIK_LOG_INFO("run completed");
    return true;
}

// An empty answer means no objection. That includes a target which is missing or no regular file:
// the first can simply be created, and the second is the business of output_not_a_file().
std::string convert::output_refusal(const std::filesystem::path& output_path) {
    const auto target = common::fs::write_target(output_path);
    std::error_code ec;
    const auto status = std::filesystem::status(target, ec);
    if (ec || !std::filesystem::is_regular_file(status)) {
        return {};
    }
    // No write permission for anyone is a file kept read-only on purpose, also
    // for a user whom the system would let write it anyway (root).
    using std::filesystem::perms;
    // Looks at the mode bits alone: 0444 is refused here, while 0644 goes on to access(), which
    // asks whether this user may write.
    if ((status.permissions() & (perms::owner_write | perms::group_write | perms::others_write)) == perms::none) {
        return "it is read-only";
    }
    if (::access(target.c_str(), W_OK) != 0) {
        return std::strerror(errno);
    }
    return {};
}

// Tells the state at this moment only. Another program may take or release the lock right
// afterwards, so run() still has to take the lock itself.
std::string convert::output_busy(const std::filesystem::path& output_path) {
    const auto holder = common::file_lock::holder_of(common::fs::write_target(output_path));
    return holder ? held_output::busy_reason(*holder) : std::string{};
}

// False for a path where nothing exists, as a new file can be made there. status() follows
// symbolic links, so a link to a regular file passes.
bool convert::output_not_a_file(const std::filesystem::path& output_path) {
    std::error_code ec;
    const auto status = std::filesystem::status(output_path, ec);
    return !ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status);
}

// Returns an empty text when the input can be converted as far as its header shows. It uses the
// same read_header() as a run, so both refuse with the same words.
std::string convert::input_refusal(const std::filesystem::path& input_path) {
    std::error_code ec;
    const auto status = std::filesystem::status(input_path, ec);
    if (status.type() == std::filesystem::file_type::not_found || input_path.empty()) {
        return "The input file does not exist.";
    }
    // When the status itself failed, for instance for lack of permission, the check is passed over
    // and the attempt to open the file below gives the reason.
    if (!ec && !std::filesystem::is_regular_file(status)) {
        return input_not_a_file_reason;
    }
    // Its whole header, read as a run reads it: a log cut short or of another
    // version is refused here, before the user is asked anything.
    convert probe;
    probe.input_path_ = input_path;
    // The batch is the run's setting, not the input's: any row fits here.
    probe.batch_size_ = std::numeric_limits<std::uint32_t>::max();
    if (!common::fs::touch_input(probe.input_, probe.file_size_, input_path, true)) {
        return "The input file cannot be read.";
    }
    // Streams and allocations may throw while the header is read. In a run write_output() catches
    // that; a probe has no such frame around it, so it is done here.
    try {
        if (!probe.read_header()) {
            return probe.failure_reason_;
        }
    } catch (const std::exception& e) {
        SORVIK_LOG_WARNING("convert: cannot read the header of input({}): {}",
                           common::string::clip(input_path.string()), e.what());
        return "The input file cannot be read.";
    }
    return {};
}

// Gives -1 for an input that would be refused and 0 for a log that ends with its header. The rows
// are calculated from the file size and not read, so even a long log costs no more than its
// header.
std::int64_t convert::input_rows(const std::filesystem::path& input_path) {
    if (!input_refusal(input_path).empty()) {
        return -1;
    }
    convert probe;
    probe.input_path_ = input_path;
    probe.batch_size_ = std::numeric_limits<std::uint32_t>::max();
    if (!common::fs::touch_input(probe.input_, probe.file_size_, input_path, true)) {
        return -1;
    }
    try {
        if (!probe.read_header()) {
            return -1;
        }
    } catch (const std::exception&) {
        return -1;
    }
    // offset_ stands behind the header now. With two selected channels a row has 2 * 6 + 8 = 20
    // bytes; if the header ends at 100 in a file of 1015 bytes, 915 / 20 gives 45 rows and the 15
    // bytes left over do not count.
    const std::uint64_t after = probe.file_size_ > probe.offset_ ? probe.file_size_ - probe.offset_ : 0;
    return probe.row_size_ == 0 ? 0 : static_cast<std::int64_t>(after / probe.row_size_);
}

// Writes the complete CSV to the temporary path and leaves closing, moving and removing it to
// run(). Exceptions from the conversion end here and become a false return, so run() still reaches
// its cleanup.
bool convert::write_output(const std::filesystem::path& path) {
    // Created here first: never over a file that happens to have the name, and with
    // the system's reason when the folder takes no new file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        // Copied at once, because the logging below may make system calls that change errno.
        const std::string reason = std::strerror(errno);
        SORVIK_LOG_WARNING("convert: cannot create {}: {}", common::string::clip(path.string()), reason);
        return fail("The output file cannot be opened for writing: " + reason + ".");
    }
    ::close(fd);
    if (!common::fs::touch_output(output_, path, true, false)) {
        SORVIK_LOG_WARNING("failed to open files");
        return fail("The output file cannot be opened for writing.");
    }

    try {
        enter(step::reading_input);
        if (!read_header()) {
            SORVIK_LOG_WARNING("failed to process header");
            return false;
        }
        enter(step::writing_output);
        if (!write_csv_header()) {
            SORVIK_LOG_WARNING("failed to write header");
            return false;
        }
        while (!end_of_data_) {
            // Asked between batches, so a stop takes effect after at most one more batch, and the
            // batch size decides how long that may be.
            if (stop_asked()) {
                return false;
            }
            if (!convert_batch()) {
                SORVIK_LOG_WARNING("failed to proces rows");
                return false;
            }
        }
        // What the stream still buffers would otherwise meet a full disk only at the
        // close, whose failure nobody hears of: the run must not report success then.
        try {
            enter(step::writing_output);
            output_.flush();
        } catch (const std::ios_base::failure& e) {
            SORVIK_LOG_WARNING("convert: failed to flush csv with error: ({})", e.what());
            return fail("The output file cannot be written.");
        }
    } catch (const std::exception& e) {
        SORVIK_LOG_WARNING("convert: exception during conversion: {}", e.what());
        return fail("The conversion stopped on an unexpected error.");
    } catch (...) {
        SORVIK_LOG_WARNING("convert: unknown exception during conversion");
        return fail("The conversion stopped on an unexpected error.");
    }
    return true;
}

// Walks through the header front to back; the lengths of comment and names decide where the next
// field starts, so no read may be left out or moved. At the end offset_ points at the first row.
// The vectors are appended to and not cleared here, which is why run() calls reset() first and the
// probes are new objects.
bool convert::read_header() {
    static const char* const truncated_header = "The data log header is incomplete.";
    std::vector<std::uint8_t> fixed(fixed_header_size);
    if (!common::fs::read_buffer_bytes(input_, offset_, fixed, false)) {
        SORVIK_LOG_WARNING("convert: failed to read header");
        return fail("The input file is too short to be a data log.");
    }
    magic_ = common::endian::load_u16_le(fixed.data());  // the two bytes as they stand
    version_ = fixed[2];
    // Start time and interval are in microseconds: append_time_text() and the interval line in
    // write_csv_header() both divide by 1,000,000.
    start_time_ = load_s64_be(&fixed[3]);
    interval_ = load_u32_be(&fixed[11]);
    if (fixed[0] != magic_first || fixed[1] != magic_second) {
        SORVIK_LOG_WARNING("convert: invalid magic number, not a datalog file");
        return fail("The input file is not a data log.");
    }
    if (version_ != supported_version) {
        SORVIK_LOG_WARNING("convert: unsupported datalog version {}, expected {}", static_cast<unsigned>(version_),
                           static_cast<unsigned>(supported_version));
        return fail(fmt::format("The data log version {} is not supported.", static_cast<unsigned>(version_)));
    }

    std::uint16_t stored_length = 0;
    if (!common::fs::read_append(input_, offset_, stored_length, false)) {
        SORVIK_LOG_WARNING("convert: failed to read comment length");
        return fail(truncated_header);
    }
    // stored_length holds the two bytes in the order of the file, which is not the host's order on
    // a little-endian machine. Taking it back to bytes and loading them as big-endian gives the
    // same number on both kinds: 00 05 is 5, not 1280.
    std::uint8_t length_bytes[2];
    std::memcpy(length_bytes, &stored_length, 2);
    const std::uint16_t comment_length = load_u16_be(length_bytes);
    comment_.assign(comment_length, '\0');
    if (comment_length != 0 && !common::fs::read_buffer(input_, offset_, comment_, false)) {
        SORVIK_LOG_WARNING("convert: failed to read comment");
        return fail(truncated_header);
    }

    if (!common::fs::read_append(input_, offset_, device_count_, false)) {
        SORVIK_LOG_WARNING("convert: failed to read device count");
        return fail(truncated_header);
    }
    serials_.reserve(device_count_);
    product_names_.reserve(device_count_);
    device_versions_major_.reserve(device_count_);
    device_versions_minor_.reserve(device_count_);
    channel_counts_.reserve(device_count_);
    chip_ids_.reserve(device_count_);
    selected_.reserve(device_count_);

    for (unsigned d = 0; d < device_count_; ++d) {
        std::string serial(7, '\0');
        if (!common::fs::read_buffer(input_, offset_, serial, false)) {
            SORVIK_LOG_WARNING("convert: failed to read serial for device {}", d);
            return fail(truncated_header);
        }
        common::string::strip_nuls(serial);
        serials_.push_back(std::move(serial));

        std::uint8_t name_length = 0;
        if (!common::fs::read_append(input_, offset_, name_length, false)) {
            SORVIK_LOG_WARNING("convert: failed to read product name length for device {}", d);
            return fail(truncated_header);
        }
        // The length is read as a signed byte, so 127 is the longest name. A stored 128 counts as
        // -128 and is refused as damage, not as a short file.
        if (static_cast<std::int8_t>(name_length) < 0) {
            SORVIK_LOG_WARNING("convert: invalid product name length {} for device {}",
                               static_cast<int>(static_cast<std::int8_t>(name_length)), d);
            return fail("The data log header is damaged.");
        }
        std::string product_name(name_length, '\0');
        if (!common::fs::read_buffer(input_, offset_, product_name, false)) {
            SORVIK_LOG_WARNING("convert: failed to read product name for device {}", d);
            return fail(truncated_header);
        }
        product_names_.push_back(std::move(product_name));

        std::vector<std::uint8_t> tail(3);
        if (!common::fs::read_buffer_bytes(input_, offset_, tail, false)) {
            SORVIK_LOG_WARNING("convert: failed to read version/channel size for device {}", d);
            return fail(truncated_header);
        }
        device_versions_major_.push_back(tail[0]);
        device_versions_minor_.push_back(tail[1]);
        channel_counts_.push_back(tail[2]);
        // Both lists get their entry for this device together and one flag per chip id below, so
        // they keep the same shape. write_csv_header() uses the same two indexes for both.
        chip_ids_.emplace_back();
        selected_.emplace_back();
        chip_ids_.back().reserve(tail[2]);
        selected_.back().reserve(tail[2]);

        std::vector<std::uint8_t> record(3);
        // The header describes each channel, selected or not, so the records of unselected ones
        // must be read as well to reach the next device. The rows hold readings of selected
        // channels only.
        for (unsigned c = 0; c < tail[2]; ++c) {
            if (!common::fs::read_buffer_bytes(input_, offset_, record, false)) {
                SORVIK_LOG_WARNING("convert: failed to read chip_id/selected for device {} channel {}", d, c);
                return fail(truncated_header);
            }
            chip_ids_.back().push_back(load_u16_be(record.data()));
            selected_.back().push_back(record[2] != 0);
        }
    }

    selected_count_ = 0;
    for (const auto& flags : selected_) {
        for (bool flag : flags) selected_count_ += flag ? 1 : 0;
    }
    // Three selected channels make 3 * 6 + 8 = 26 bytes. Without a selected channel the row is
    // still 8 bytes, so the divisions by row_size_ cannot meet a zero.
    row_size_ = selected_count_ * reading_size + timestamp_size;
    // These vectors have one entry per selected channel, and index k means the same column in
    // each. write_csv_header() adds target_units_ in the same order.
    readings_.resize(selected_count_);
    previous_values_.assign(selected_count_, std::string{});
    refused_.assign(selected_count_, false);
    refusal_spells_.assign(selected_count_, 0);

    // convert_batch() takes zero rows as the end of the data. With a batch of 20 bytes and a row
    // of 26 it would get 20 / 26 = 0 at once and finish without a row, so this is refused here.
    if (batch_size_ < row_size_) {
        SORVIK_LOG_WARNING("batch_size({}) is smaller than a row size({})", batch_size_, row_size_);
        return fail("The data log has more channels than one batch can hold.");
    }
    // Bytes after the header that make no whole row: the log was cut inside its
    // first row. It holds nothing to convert, and a CSV of the header alone would
    // take the place of the output for nothing. A log that ends with its header
    // is a log of no rows yet, and converts to the header lines.
    const std::uint64_t after_header = file_size_ > offset_ ? file_size_ - offset_ : 0;
    if (after_header != 0 && after_header < row_size_) {
        SORVIK_LOG_WARNING("convert: the input ends {} bytes into its first row of {} bytes: no complete row",
                           after_header, row_size_);
        return fail(
            fmt::format("The data log holds no complete row: it ends {} bytes into its first row.", after_header));
    }
    return true;
}

// Appends the local time to out, or returns false and appends nothing. Fractions of a second are
// cut off: 1,700,000,000,250,000 microseconds count as 1,700,000,000 seconds. Rows within the same
// second therefore reuse the text formatted last, which saves the calendar work when the interval
// is short.
bool convert::append_time_text(std::int64_t microseconds, std::string& out) {
    using namespace std::chrono;
    const std::int64_t seconds_count = microseconds / 1'000'000;
    if (time_cached_ && seconds_count == cached_seconds_) {
        out += cached_time_text_;
        return true;
    }
    // The system clock spans about ±292 years; a stamp beyond cannot be a time of day.
    constexpr std::int64_t limit = duration_cast<seconds>(system_clock::duration::max()).count() - 1;
    // Such stamps do occur in 64 bits: microseconds reach about 9.2 million million seconds, a
    // system clock counting nanoseconds only about 9.2 thousand million. The one second taken off
    // the limit leaves room for rounding. The warning is given once per run, not per row.
    if (seconds_count > limit || seconds_count < -limit) {
        if (!time_warning_given_) {
            SORVIK_LOG_WARNING("convert: timestamp({}) is out of range: its time cell stays empty", microseconds);
            time_warning_given_ = true;
        }
        return false;
    }
    cached_time_text_.clear();
    append_locale_date_time(cached_time_text_, static_cast<std::time_t>(seconds_count));
    cached_seconds_ = seconds_count;
    time_cached_ = true;
    out += cached_time_text_;
    return true;
}

// Logs only when a column changes between converting and not converting, not for each reading. The
// sequence good, bad, bad, good, bad makes two spells and three messages. The reading is passed as
// stored, so the message shows its own unit.
void convert::note_refusal(std::size_t column, const protocol::quantity& reading, bool refused) {
    if (refused == refused_[column]) return;
    refused_[column] = refused;
    if (refused) ++refusal_spells_[column];
    // The count goes on, but beyond the limit neither the start nor the end of a spell is logged;
    // say_untold_refusals() gives the remainder at the end. A spell that was announced also gets
    // its closing message, since the count rises only when a new one starts.
    if (refusal_spells_[column] > refusal_spells_told) return;
    const std::string unit = protocol::unit_symbol(target_units_[column], false, false);
    if (refused) {
        SORVIK_LOG_WARNING(
            "convert: {} of column {} does not convert to {}: written as an error reading while that "
            "lasts",
            protocol::quantity_to_string(reading), column + 1, unit);
    } else {
        SORVIK_LOG_INFO("convert: readings of column {} convert to {} again", column + 1, unit);
    }
}

// Safe to call after a run that failed early: before read_header() has finished its counts the
// list is empty, and before rows are converted its entries are zero, so target_units_ is not
// indexed before it is filled.
void convert::say_untold_refusals() const {
    for (std::size_t column = 0; column < refusal_spells_.size(); ++column) {
        if (refusal_spells_[column] <= refusal_spells_told) continue;
        SORVIK_LOG_WARNING(
            "convert: ... and {} more times the readings of column {} began not to convert to {}: each such reading "
            "is written as an error reading",
            refusal_spells_[column] - refusal_spells_told, column + 1,
            protocol::unit_symbol(target_units_[column], false, false));
    }
}

// Writes four leading lines, the last of them empty, and then four heading lines of 1 +
// selected_count_ cells. It also settles the target unit of each column, so it must run before the
// first row is converted.
bool convert::write_csv_header() {
    std::vector<std::string> names{"DateTime"};
    std::vector<std::string> ids{""};
    std::vector<std::string> quantities{""};
    std::vector<std::string> units{""};
    target_units_.clear();
    target_units_.reserve(selected_count_);

    // Device by device and channel by channel, leaving out unselected channels. convert_row()
    // matches the k-th reading of a row with target_units_[k], so another order here would put
    // values under the wrong headings and units.
    for (std::size_t d = 0; d < chip_ids_.size(); ++d) {
        // Names, serials and the comment come from the log; a line break inside one would split a
        // heading line of the CSV.
        const auto product = logging::single_line(product_names_[d]);
        const auto serial = logging::single_line(serials_[d]);
        for (std::size_t c = 0; c < chip_ids_[d].size(); ++c) {
            if (!selected_[d][c]) continue;
            const auto chip = chip_ids_[d][c];
            // The chip's default unit gives the category, and the category picks the name chosen
            // in init(). Category 2, for example, takes unit_names_[1]. The range check keeps a
            // category without a setting from indexing outside the array.
            const std::uint8_t u0 = protocol::default_unit(chip);
            const std::uint8_t k = protocol::category_of_unit(u0);
            const std::uint8_t t =
                (k >= 1 && k <= category_count) ? protocol::unit_from_string(k, unit_names_[k - 1]) : unit_none;
            target_units_.push_back(t);
            names.push_back(product);
            // With serial A12, the channel at index 2 becomes "A12:02", whereas a chip numbered
            // 300 becomes "A12:300" wherever it stands in the device's list.
            ids.push_back(
                fmt::format("{}:{:02}", serial,
                            chip >= first_derived_chip ? static_cast<unsigned>(chip) : static_cast<unsigned>(c)));
            quantities.push_back(
                fmt::format("{} [{}]", protocol::chip_name(chip), protocol::chip_quantity_name(chip, true)));
            units.push_back(protocol::unit_symbol(t == unit_sensor_default ? u0 : t, false, true));
        }
    }

    std::string created = "# Created: ";
    // If the start time cannot be shown, the line keeps its label and has no time behind it.
    // Neither this nor an interval of zero stops the conversion; both are noted in shortfalls_.
    shortfalls_.no_start_time = !append_time_text(start_time_, created);
    shortfalls_.no_interval = interval_ == 0;
    const std::vector<std::string> lines{
        std::move(created),
        "# Comment: " + logging::single_line(comment_),
        fmt::format("# Interval: {:g} s", static_cast<double>(interval_) / 1'000'000.0),
        std::string{},
        join(names, separator_),
        join(ids, separator_),
        join(quantities, separator_),
        join(units, separator_),
    };
    if (!common::fs::append_lines(output_, lines, write_bom_, true)) {
        SORVIK_LOG_WARNING("convert: failed to write csv header");
        return fail("The output file cannot be written.");
    }
    return true;
}

// Converts the next whole rows, or sets end_of_data_ when none are left, which is a success too.
// The end is measured by file_size_ as it was when the input was opened, so rows added to the log
// later are not part of this run.
bool convert::convert_batch() {
    const std::uint64_t remaining = file_size_ > offset_ ? file_size_ - offset_ : 0;
    // The smaller of what fits a batch and what the file still has. With a batch of 100 bytes,
    // rows of 26 and 60 bytes left, that is min(3, 2) = 2 rows; the next call finds 8 bytes, gets
    // 0 and records them as trailing.
    const std::uint64_t n = std::min<std::uint64_t>(batch_size_ / row_size_, remaining / row_size_);
    if (n == 0) {
        // Bytes short of a row: the log was cut while a row was being written.
        trailing_bytes_ = remaining;
        end_of_data_ = true;
        return true;
    }
    // Sized to exactly the bytes of these rows, so the last batch does not ask for more than the
    // file holds.
    batch_buffer_.resize(n * row_size_);
    enter(step::reading_input);
    if (!common::fs::read_buffer_bytes(input_, offset_, batch_buffer_, false)) {
        SORVIK_LOG_WARNING("convert: failed to read batch of {} rows", n);
        return fail("The input file cannot be read.");
    }
    batch_text_.clear();
    for (std::uint64_t r = 0; r < n; ++r) {
        convert_row(&batch_buffer_[r * row_size_], batch_text_);
        batch_text_ += "\r\n";
    }
    enter(step::writing_output);
    if (!write_batch()) {
        SORVIK_LOG_WARNING("convert: failed to write {} rows to csv", n);
        return fail("The output file cannot be written.");
    }
    // Counted after the write succeeded, so the number in the stop and end messages does not
    // include rows of a failed batch.
    rows_converted_ += n;
    return true;
}

// The batch's lines in one write, with the file helper's failure warnings.
bool convert::write_batch() {
    // A stream reports a failed write by its state or by an exception, depending on its exception
    // mask. Both ways end in false here, and convert_batch() sets the reason.
    try {
        output_.write(batch_text_.data(), static_cast<std::streamsize>(batch_text_.size()));
        return static_cast<bool>(output_);
    } catch (const std::ios_base::failure& e) {
        SORVIK_LOG_WARNING("failed to append to file with error: ({})", e.what());
    } catch (...) {
        SORVIK_LOG_WARNING("an unexpected exception was thrown");
    }
    return false;
}

// Appends one line without its line end. The row must hold row_size_ bytes, as the loop reads one
// reading per entry of readings_ without checking a length.
void convert::convert_row(const std::uint8_t* row, std::string& line) {
    // Without a time the first cell stays empty. The readings keep their columns, because the
    // separator is written before each of them.
    if (!append_time_text(load_s64_be(row), line)) ++shortfalls_.rows_without_time;
    const std::uint8_t* reading = row + timestamp_size;
    const bool keep_previous = error_policy_ == 3;
    const bool decimal_comma = decimal_separator_ == 1;
    const auto digits = static_cast<unsigned>(digits_);
    for (std::size_t k = 0; k < readings_.size(); ++k, reading += reading_size) {
        auto& q = readings_[k];
        q.unit = reading[0];
        q.type = reading[1];
        const std::uint32_t raw = load_u32_be(reading + 2);
        // Copies the four bytes as a bit pattern, once their order has been put right; an
        // assignment would convert the integer to a number instead.
        std::memcpy(&q.value, &raw, sizeof raw);

        const std::uint8_t target = target_units_[k];
        const auto converted = protocol::convert_quantity(q, target, true);
        // Kept in its own unit by a refusal: not a value of the column's unit.
        const bool refused =
            !converted.is_error() && target != unit_none && target != unit_sensor_default && converted.unit != target;
        // Called for good readings too, because the change back to converting ends a spell.
        note_refusal(k, q, refused);
        if (refused) ++shortfalls_.unconverted_readings;
        line += separator_;
        if (converted.type == 3 || refused) {
            // Each case adds exactly one cell, possibly an empty one, since the separator is
            // already written. validate() admits 0 to 5, so default is reached with 5 alone.
            switch (error_policy_) {
            case 0: break;
            case 1: line += '0'; break;
            case 2: line += "-1"; break;
            // Holds the last good text of this column and is not changed by an error, so 21.5,
            // error, error gives 21.5 three times. Before the first good reading it is empty, and
            // so is the cell.
            case 3: line += previous_values_[k]; break;
            case 4: line += "error"; break;
            default: line += '1'; break;
            }
            continue;
        }
        // Taken after the separator was added, so the text kept for the previous-value policy is
        // the bare value.
        const auto start = line.size();
        protocol::append_quantity_value(line, converted, digits, decimal_comma);
        // Only the previous-value policy ever reads these texts.
        if (keep_previous) previous_values_[k].assign(line, start, std::string::npos);
    }
}

}  // namespace sorvik::datalog
