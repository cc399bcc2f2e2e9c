#pragma once
// The log file, shared safely by every copy of the program that uses the same
// data folder. It is opened for appending and each record goes out in one
// write, so a record of another copy never cuts into one of ours (a buffered
// stream writes whatever its buffer holds, record boundaries or not).
//
// Rotation keeps max_files earlier files (name.1.ext is the newest). Of the
// copies that find the file full, the first renames it; the others find the
// name taken by a new file and simply follow it there.

#include <cstddef>
#include <filesystem>
#include <mutex>

#include <spdlog/sinks/base_sink.h>

namespace sorvik::common::log {

class append_file_sink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Opens (creates) file; throws spdlog::spdlog_ex with the reason when it cannot.
    append_file_sink(std::filesystem::path file, std::size_t max_size, std::size_t max_files);
    ~append_file_sink() override;
    append_file_sink(const append_file_sink&) = delete;
    append_file_sink& operator=(const append_file_sink&) = delete;

    // name.ext for 0, name.N.ext for N.
    static std::filesystem::path numbered(const std::filesystem::path& file, std::size_t index);

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    // Every record is with the system once written: nothing is held here.
    void flush_() override {}

private:
    // A link at the name is followed only at the first open.
    int open_file(bool follow) const;
    // fd_ becomes the file now under the name (kept as it is when that cannot be opened).
    void reopen();
    // Moves the full file aside, unless another copy already did, and reopens.
    void rotate();

    std::filesystem::path file_;
    std::size_t max_size_;
    std::size_t max_files_;
    int fd_ = -1;
};

}  // namespace sorvik::common::log
