#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

namespace sorvik::logging {

// File sink over a stream that the logger opens in place (overwrite or append).
class path_file_sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  path_file_sink() = default;
  ~path_file_sink() override;

  std::ofstream& stream() { return stream_; }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  std::ofstream stream_;
};

// Keeps the last `capacity` formatted lines, line end included.
class memory_sink_mt final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit memory_sink_mt(std::uint64_t capacity) : capacity_(capacity) {}
  ~memory_sink_mt() override = default;

  std::vector<std::string> lines();

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  std::uint64_t capacity_;
  std::deque<std::string> lines_;
};

}  // namespace sorvik::logging
