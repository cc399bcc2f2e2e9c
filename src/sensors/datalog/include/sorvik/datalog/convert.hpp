#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <sorvik/protocol/definitions.hpp>

namespace sorvik::datalog {

// Turns one binary data log into one CSV file: a commented header with the log's
// start, comment and interval, four column-title lines, then one line per row,
// converted to the display units. Used by value from one thread.
class convert {
public:
    convert();
    ~convert();
    convert(const convert&) = delete;
    convert& operator=(const convert&) = delete;

    // Checks and stores the settings; a failed call changes nothing. Opens no file.
    // `decimal_separator` 1 writes values with a decimal comma; `error_policy` (0 to 5)
    // says what an error reading becomes.
    bool init(const std::filesystem::path& input_path, const std::filesystem::path& output_path,
              std::uint32_t batch_size, int digits, const std::string& temperature_unit,
              const std::string& pressure_unit, const std::string& frequency_unit, const std::string& voltage_unit,
              const std::string& current_unit, const std::string& power_unit, const std::string& length_unit,
              const std::string& concentration_unit, const std::string& relative_humidity_unit,
              const std::string& light_intensity_unit, const std::string& separator, int decimal_separator,
              int error_policy, bool write_bom);

    // One complete conversion from the start of the input. The CSV is written to a
    // temporary file beside the output and replaces it only on success: a failed run
    // leaves the output as it was (or absent). Only a plain file is read: a pipe or
    // a device (whose open or read may wait for ever) is refused at once.
    bool run();

    // Asked on the converting thread before the input is opened, before each batch
    // and before the CSV replaces the output; once it answers true the run fails
    // ("The conversion was stopped.") as any failed run does. It lets another thread
    // end a conversion under way (it reads a flag that thread sets), so it must not
    // block. Empty: the run is never stopped.
    void set_stop_check(std::function<bool()> stopped);

    // What a run is doing, so that another thread can say what it waits for
    // when a file stops answering (a hung mount).
    enum class step { opening_input, reading_input, opening_output, writing_output, replacing_output };
    // Called on the converting thread as each step begins (also once per batch);
    // it must not block. Empty: nobody listens.
    void set_step_listener(std::function<void(step)> listener);

    // Rows of the last run that were whole and converted, and the bytes after them
    // that were short of a row (not 0: the input ended early, inside a row).
    std::uint64_t rows_converted() const { return rows_converted_; }
    std::uint64_t trailing_bytes() const { return trailing_bytes_; }

    // What a run could not convert, though the CSV was written: a time out of
    // the clock's range leaves its cell empty, a reading that does not convert
    // to its column's unit is written as an error reading is.
    struct shortfalls {
        bool no_start_time = false;           // "# Created:" gives no time
        bool no_interval = false;             // the log's interval is 0
        std::uint64_t rows_without_time = 0;  // rows whose time cell is empty
        std::uint64_t unconverted_readings = 0;
        bool any() const { return no_start_time || no_interval || rows_without_time != 0 || unconverted_readings != 0; }
    };
    const shortfalls& shortfall() const { return shortfalls_; }

    // Why the last `init` or `run` failed, as a short sentence for the user ("The input
    // file is not a data log."); empty when the last call succeeded.
    const std::string& failure_reason() const { return failure_reason_; }

    // Why an existing output file may not be replaced ("it is read-only", or the
    // system's reason when the user may not write it); empty when it may, or
    // when there is no file of that name. A rename would replace it all the
    // same, so run() asks this first.
    static std::string output_refusal(const std::filesystem::path& output_path);

    // Why the input cannot be converted, found by reading its header without
    // converting (missing, a folder, pipe or device, unreadable, no data log,
    // a header cut short or of another version), as failure_reason() would say
    // it; empty when it may be converted. Only a plain file is opened.
    static std::string input_refusal(const std::filesystem::path& input_path);
    // The whole rows after the header of an input that input_refusal accepts, or
    // -1 when its header cannot be read: 0 makes a CSV of the header alone.
    static std::int64_t input_rows(const std::filesystem::path& input_path);
    // An output that exists and is a folder, a pipe or a device: a pipe's or a
    // device's open may wait for ever, and none can take a finished file's place.
    static bool output_not_a_file(const std::filesystem::path& output_path);
    static constexpr const char* output_not_a_file_reason =
        "The output is not a file: it is a folder, a pipe or a device.";
    // Why the output may not be written now: another program (a logging run
    // of another copy, say) or another part of this one writes that file, as
    // "Another program is writing the output file (process 1234, name)."; empty
    // when none does. run() holds the output's lock while it converts, so a
    // run that would start on it meanwhile is refused in turn.
    static std::string output_busy(const std::filesystem::path& output_path);
    static constexpr const char* input_not_a_file_reason =
        "The input is not a file: it is a folder, a pipe or a device.";

private:
    static constexpr std::size_t category_count = 10;

    bool validate(std::uint32_t batch_size, const std::array<std::string, category_count>& unit_names,
                  const std::string& separator, int decimal_separator, int error_policy);
    bool parse_unit(std::uint8_t category, const std::string& unit_name) const;
    void reset();
    void close_files() noexcept;
    // Converts into path, a new file it creates.
    bool write_output(const std::filesystem::path& path);
    bool read_header();
    bool write_csv_header();
    bool convert_batch();
    bool write_batch();
    void convert_row(const std::uint8_t* row, std::string& line);
    // False when the stamp is out of the clock's range (nothing appended).
    bool append_time_text(std::int64_t microseconds, std::string& out);
    bool fail(std::string reason);
    // The stop check answered true: the run's failure is set.
    bool stop_asked();
    void enter(step now) {
        if (step_listener_) step_listener_(now);
    }

    // Settings.
    std::filesystem::path input_path_;
    std::filesystem::path output_path_;
    std::uint32_t batch_size_ = 0;
    int digits_ = 0;
    std::array<std::string, category_count> unit_names_;
    std::string separator_;
    int decimal_separator_ = 0;
    int error_policy_ = 0;
    bool write_bom_ = false;
    bool initialized_ = false;
    std::function<bool()> stopped_;
    std::function<void(step)> step_listener_;

    // Run state.
    bool end_of_data_ = false;
    std::ifstream input_;
    std::ofstream output_;
    std::uint64_t file_size_ = 0;
    std::uint64_t offset_ = 0;
    std::uint64_t rows_converted_ = 0;
    std::uint64_t trailing_bytes_ = 0;
    bool time_warning_given_ = false;
    shortfalls shortfalls_;
    std::string failure_reason_;
    // The time text of the last whole second formatted: rows often share a second.
    bool time_cached_ = false;
    std::int64_t cached_seconds_ = 0;
    std::string cached_time_text_;

    // Header.
    std::uint16_t magic_ = 0;
    std::uint8_t version_ = 0;
    std::int64_t start_time_ = 0;
    std::uint32_t interval_ = 0;
    std::string comment_;
    std::uint8_t device_count_ = 0;
    std::vector<std::string> serials_;
    std::vector<std::string> product_names_;
    std::vector<std::uint8_t> device_versions_major_;
    std::vector<std::uint8_t> device_versions_minor_;
    std::vector<std::uint8_t> channel_counts_;
    std::vector<std::vector<std::uint16_t>> chip_ids_;
    std::vector<std::vector<bool>> selected_;
    std::uint64_t selected_count_ = 0;
    std::uint64_t row_size_ = 0;

    // Per column and per batch.
    std::vector<std::uint8_t> target_units_;
    std::vector<std::uint8_t> batch_buffer_;
    // The CSV text of the current batch, written in one call.
    std::string batch_text_;
    std::vector<protocol::quantity> readings_;
    std::vector<std::string> previous_values_;
    // Per column: its readings do not convert to its unit now (said once while that lasts).
    std::vector<bool> refused_;
    // Per column: how many times its readings began not to convert. A file
    // can swing across a unit's limit at every row: the first few times are
    // said, and one line at the end counts the others.
    std::vector<std::size_t> refusal_spells_;
    static constexpr std::size_t refusal_spells_told = 5;
    // A reading its column's unit refuses is written as an error reading is:
    // its value stands under no unit it is not in.
    void note_refusal(std::size_t column, const protocol::quantity& reading, bool refused);
    void say_untold_refusals() const;
};

}  // namespace sorvik::datalog
