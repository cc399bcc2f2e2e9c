/*
 * Captures what code under test logs through the process-wide logger, so that a test can search
 * it. A log_capture swaps in a logger whose sink stores each message as a "level|text" string, and
 * its destructor puts the previous logger back. The queries work on a copy of the stored lines.
 */
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <sorvik/common/log.hpp>

namespace sorvik::test {

// Installs a logger that records every message of the process-wide log helper.
class log_capture {
 public:
  log_capture() : sink_(std::make_shared<sink>()) {
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    logger->set_pattern("%l|%v");
    logger->set_level(spdlog::level::trace);
    previous_ = common::log::get_logger();
    // get_logger() returns a reference, so this assignment replaces the logger for the whole
    // process. The old one has to be saved first.
    common::log::get_logger() = logger;
  }
  ~log_capture() { common::log::get_logger() = previous_; }
  // A copy would restore the previous logger a second time when destroyed.
  log_capture(const log_capture&) = delete;
  log_capture& operator=(const log_capture&) = delete;

  std::vector<std::string> lines() const { return sink_->lines(); }
  void clear() { sink_->clear(); }

  // True when a message at `level` ("warning", "error", ...) contains `text`.
  bool has(const std::string& level, const std::string& text) const {
    for (const auto& line : lines()) {
      // rfind with position 0 matches at the start alone, so "error" fits "error|disk full" but
      // not a warning that mentions error.
      if (line.rfind(level + "|", 0) == 0 && line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  bool has(const std::string& text) const {
    for (const auto& line : lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::size_t count(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& line : lines()) n += line.find(text) != std::string::npos;
    return n;
  }

 private:
  class sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<std::string> lines() {
      std::lock_guard<std::mutex> lock(mutex_);
      return lines_;
    }
    void clear() {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.clear();
    }

   protected:
    // base_sink calls this with mutex_ already held; locking it here again would deadlock.
    void sink_it_(const spdlog::details::log_msg& msg) override {
      spdlog::memory_buf_t buf;
      formatter_->format(msg, buf);
      std::string text(buf.data(), buf.size());
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      lines_.push_back(std::move(text));
    }
    void flush_() override {}

   private:
    std::vector<std::string> lines_;
  };

  std::shared_ptr<sink> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace sorvik::test
