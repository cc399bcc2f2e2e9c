#pragma once
// Puts a recording logger into the process-wide log slot for the lifetime of the object.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include "sorvik/common/log.hpp"

namespace sorvik::protocol::testing {

struct log_line {
  int level;
  std::string message;  // without the location prefix
};

class recording_sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<log_line> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string text(msg.payload.data(), msg.payload.size());
    const auto at = text.find("[MSG] ");
    if (at != std::string::npos) text = text.substr(at + 6);
    lines_.push_back({static_cast<int>(msg.level), std::move(text)});
  }
  void flush_() override {}

 private:
  std::vector<log_line> lines_;
};

class log_capture {
 public:
  log_capture() : sink_(std::make_shared<recording_sink>()), previous_(common::log::get_logger()) {
    auto logger = std::make_shared<spdlog::logger>("measurement-test", sink_);
    logger->set_level(spdlog::level::trace);
    common::log::get_logger() = logger;
  }
  ~log_capture() { common::log::get_logger() = previous_; }
  log_capture(const log_capture&) = delete;
  log_capture& operator=(const log_capture&) = delete;

  std::vector<log_line> lines() { return sink_->lines(); }

  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (auto& l : lines()) out.push_back(l.message);
    return out;
  }

  std::size_t count(const std::string& message) {
    std::size_t n = 0;
    for (auto& l : lines()) n += l.message == message ? 1 : 0;
    return n;
  }

 private:
  std::shared_ptr<recording_sink> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace sorvik::protocol::testing
