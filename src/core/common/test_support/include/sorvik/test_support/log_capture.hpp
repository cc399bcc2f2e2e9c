#pragma once
// Puts a recording logger into the process-wide log slot while it lives and
// gives the previous logger back afterwards. Safe to read while other threads
// log.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sorvik/common/log.hpp>

namespace spdlog {
class logger;
}

namespace sorvik::test_support {

struct log_line {
    common::log::severity level;
    std::string message;  // without the "[LOC] file#Ln [MSG] " prefix
    std::string text;     // the whole record, location included
};

class log_capture {
public:
    // Records at `level` and above reach the capture.
    explicit log_capture(common::log::severity level = common::log::trace);
    ~log_capture();
    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;

    std::vector<log_line> lines() const;
    std::vector<std::string> messages() const;
    void clear();

    // Messages equal to `message`.
    std::size_t count(std::string_view message) const;
    std::size_t count(common::log::severity level, std::string_view message) const;
    std::size_t count_level(common::log::severity level) const;
    // Position of the first message equal to `message`, or -1.
    int index_of(std::string_view message) const;

    // Messages that contain `part`.
    std::size_t count_containing(std::string_view part) const;
    std::size_t count_containing(common::log::severity level, std::string_view part) const;
    bool contains(std::string_view part) const;
    bool contains(common::log::severity level, std::string_view part) const;

    // Every message, one a line, for failure output.
    std::string dump() const;

    // The capturing logger (it sits in the log slot while this lives).
    spdlog::logger& logger();

private:
    class sink;
    std::shared_ptr<sink> sink_;
    std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace sorvik::test_support
