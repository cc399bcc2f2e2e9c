#pragma once
// Puts a recording logger into the process-wide log slot for the lifetime of the object.

#include <string>
#include <vector>

// The common runtime's capture, found through sorvik::common_testing.
#include <log_capture.hpp>

namespace sorvik::protocol::testing {

struct log_line {
  int level;
  std::string message;  // without the location prefix
};

class log_capture {
 public:
  std::vector<log_line> lines() {
    std::vector<log_line> out;
    for (auto& r : capture_.records()) {
      const auto at = r.text.find("[MSG] ");
      out.push_back({r.level, at == std::string::npos ? r.text : r.text.substr(at + 6)});
    }
    return out;
  }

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
  common::testing::log_capture capture_;
};

}  // namespace sorvik::protocol::testing
