/*
 * Collects log output in memory so that a test can search it. The logger installed by the guard
 * writes to a sink shared with the guard, which hands out copies of the records, so a test can go
 * through them while other threads still log.
 */
#pragma once
// Puts a capturing logger into the common log slot while it lives.

#include <sorvik/common/log.hpp>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sorvik::vareknet::testing {

struct log_record {
  int level;
  std::string message;  // without the location prefix
};

class capture_sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<log_record> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }

 protected:
  // The base class already holds mutex_ here; locking it again would deadlock.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string text(msg.payload.data(), msg.payload.size());
    // The marker is six characters long; text without it is kept whole.
    const auto at = text.find("[MSG] ");
    records_.push_back({static_cast<int>(msg.level), at == std::string::npos ? text : text.substr(at + 6)});
  }
  void flush_() override {}

 private:
  std::vector<log_record> records_;
};

class log_capture {
 public:
  // The old logger is saved before the slot is overwritten, so nested captures must end in reverse
  // order.
  log_capture() : sink_(std::make_shared<capture_sink>()), previous_(common::log::get_logger()) {
    auto logger = std::make_shared<spdlog::logger>("vareknet-capture", sink_);
    logger->set_level(spdlog::level::trace);
    common::log::get_logger() = logger;
  }
  ~log_capture() { common::log::get_logger() = previous_; }
  log_capture(const log_capture&) = delete;
  log_capture& operator=(const log_capture&) = delete;

  std::vector<log_record> records() { return sink_->records(); }
  void clear() { sink_->clear(); }

  // Counts matching records, not occurrences; a negative level matches every level.
  std::size_t count(const std::string& part, int level = -1) {
    std::size_t n = 0;
    for (const auto& r : records()) {
      if ((level < 0 || r.level == level) && r.message.find(part) != std::string::npos) {
        ++n;
      }
    }
    return n;
  }

 private:
  std::shared_ptr<capture_sink> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

// These follow spdlog's level numbers, in which 1 is debug.
inline constexpr int trace_level = 0;
inline constexpr int info_level = 2;
inline constexpr int warning_level = 3;
inline constexpr int error_level = 4;

}  // namespace sorvik::vareknet::testing
