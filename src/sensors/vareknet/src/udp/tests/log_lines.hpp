/*
 * Puts a logger with an in-memory sink into the slot that common::log::get_logger() returns by
 * reference. Records pass through spdlog's base_sink, which holds its mutex around sink_it_, and
 * the readers copy the list under that same mutex. Nested instances must end in reverse order,
 * because each puts back the logger it found.
 */
#pragma once
// Test helper: captures every log record (message text after "[MSG] ") while
// it lives, and restores the previous logger afterwards.

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <sorvik/common/log.hpp>

namespace sorvik::vareknet::testing {

class log_lines {
public:
    log_lines() : sink_(std::make_shared<sink>()), previous_(common::log::get_logger()) {
        auto logger = std::make_shared<spdlog::logger>("test", sink_);
        // A new spdlog logger starts at info, which would drop debug and trace records.
        logger->set_level(spdlog::level::trace);
        common::log::get_logger() = logger;
    }
    ~log_lines() { common::log::get_logger() = previous_; }
    log_lines(const log_lines&) = delete;
    log_lines& operator=(const log_lines&) = delete;

    std::vector<std::string> messages() const { return sink_->messages(); }
    // Counts messages that contain part, not occurrences: two hits in one message count once.
    std::size_t count(const std::string& part) const {
        const auto all = messages();
        return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const std::string& m) {
            return m.find(part) != std::string::npos;
        }));
    }
    std::string dump() const {
        std::string out;
        for (const auto& m : messages()) {
            out += m + "\n";
        }
        return out;
    }

private:
    class sink : public spdlog::sinks::base_sink<std::mutex> {
    public:
        std::vector<std::string> messages() {
            std::lock_guard<std::mutex> lock(mutex_);
            return messages_;
        }

    protected:
        // Runs with mutex_ already held by base_sink, so locking it here would deadlock.
        void sink_it_(const spdlog::details::log_msg& msg) override {
            std::string text(msg.payload.data(), msg.payload.size());
            const auto at = text.find("[MSG] ");
            // The marker is six characters long: "x [MSG] up" is stored as "up", and a record
            // without the marker is stored whole.
            messages_.push_back(at == std::string::npos ? text : text.substr(at + 6));
        }
        void flush_() override {}

    private:
        std::vector<std::string> messages_;
    };

    std::shared_ptr<sink> sink_;
    std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace sorvik::vareknet::testing
