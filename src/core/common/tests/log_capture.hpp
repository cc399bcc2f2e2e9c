/*
 * A record goes from the logger in the slot to capture_sink, which stores it, and comes back out
 * as a copy, raw or cut down to its message. Captures may be nested but must end in reverse order,
 * because each destructor puts back the logger its constructor found.
 */
#pragma once
// Test helper: puts a capturing logger into the log slot for the lifetime of
// the object, and restores the previous slot afterwards.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include "sorvik/common/log.hpp"

namespace sorvik::common::testing {

struct record {
    int level;
    std::string text;
};

class capture_sink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<record> records() {
        // base_sink holds this same mutex while it calls sink_it_, so sink_it_ must not lock it
        // again.
        std::lock_guard<std::mutex> lock(mutex_);
        return records_;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // The payload is only a view of the caller's text, so it is copied.
        records_.push_back({static_cast<int>(msg.level), std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

private:
    std::vector<record> records_;
};

class log_capture {
public:
    // previous_ is read before the body replaces the slot. Records below level are dropped by the
    // logger and never stored.
    explicit log_capture(spdlog::level::level_enum level = spdlog::level::trace)
        : sink_(std::make_shared<capture_sink>()), previous_(log::get_logger()) {
        auto logger = std::make_shared<spdlog::logger>("capture", sink_);
        logger->set_level(level);
        log::get_logger() = logger;
    }
    ~log_capture() { log::get_logger() = previous_; }
    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;

    std::vector<record> records() { return sink_->records(); }

    // Messages without the "[LOC] ...#L... [MSG] " prefix.
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        for (auto& r : records()) {
            const auto at = r.text.find("[MSG] ");
            // 6 is the length of "[MSG] ". A text without that mark is returned whole.
            out.push_back(at == std::string::npos ? r.text : r.text.substr(at + 6));
        }
        return out;
    }

    std::size_t count_containing(const std::string& part) {
        std::size_t n = 0;
        for (auto& m : messages()) {
            // Counts messages, not occurrences: a message holding part twice adds 1.
            n += m.find(part) != std::string::npos ? 1 : 0;
        }
        return n;
    }

    // Reads the slot anew, so it returns whichever logger is there now.
    spdlog::logger& logger() { return *log::get_logger(); }

private:
    std::shared_ptr<capture_sink> sink_;
    std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace sorvik::common::testing
