/*
 * Records log output in memory so that tests can query it. A capture installs a logger with its
 * own sink in the shared log slot; the sink stores each record that passes the level, and the
 * destructor puts the previous logger back. Queries work on a copy of the records taken under the
 * sink's mutex, so logging may go on meanwhile, but two queries in a row can see different
 * records.
 */
#include "sorvik/test_support/log_capture.hpp"

#include <algorithm>
#include <mutex>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

namespace sorvik::test_support {

// base_sink locks mutex_ around sink_it_(), so the methods called from outside take the same
// mutex, while sink_it_() must not lock it again.
class log_capture::sink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<log_line> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::string text(msg.payload.data(), msg.payload.size());
        // The marker is six characters long: "[LOC] a.cpp#L3 [MSG] ready" yields "ready". A record
        // without it is kept whole as its own message.
        const auto at = text.find("[MSG] ");
        std::string message = at == std::string::npos ? text : text.substr(at + 6);
        // The message is built before this line, so text can be moved from here. The cast relies
        // on severity and spdlog's levels sharing their numeric values, as the constructor does.
        lines_.push_back({static_cast<common::log::severity>(msg.level), std::move(message), std::move(text)});
    }
    void flush_() override {}

private:
    std::vector<log_line> lines_;
};

// previous_ copies the slot's logger before the body replaces it. Nested captures must therefore
// end in reverse order, or an outer one's logger would be put back after its end.
log_capture::log_capture(common::log::severity level)
    : sink_(std::make_shared<sink>()), previous_(common::log::get_logger()) {
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    logger->set_level(static_cast<spdlog::level::level_enum>(level));
    common::log::get_logger() = logger;
}

log_capture::~log_capture() { common::log::get_logger() = previous_; }

std::vector<log_line> log_capture::lines() const { return sink_->lines(); }

std::vector<std::string> log_capture::messages() const {
    std::vector<std::string> out;
    // lines() returns a temporary copy that lives until the loop ends, so moving strings out of it
    // leaves the sink's records intact.
    for (auto& line : sink_->lines()) {
        out.push_back(std::move(line.message));
    }
    return out;
}

void log_capture::clear() { sink_->clear(); }

namespace {

template <typename Match>
std::size_t count_if(const std::vector<log_line>& lines, Match match) {
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), match));
}

// Searches the message only, so text in the location prefix does not match. An empty part matches
// every record.
bool has(const log_line& line, std::string_view part) { return line.message.find(part) != std::string::npos; }

}  // namespace

std::size_t log_capture::count(std::string_view message) const {
    return count_if(lines(), [&](const log_line& l) { return l.message == message; });
}

std::size_t log_capture::count(common::log::severity level, std::string_view message) const {
    return count_if(lines(), [&](const log_line& l) { return l.level == level && l.message == message; });
}

std::size_t log_capture::count_level(common::log::severity level) const {
    return count_if(lines(), [&](const log_line& l) { return l.level == level; });
}

int log_capture::index_of(std::string_view message) const {
    // One snapshot serves the whole search; the index counts from the last clear() and goes stale
    // with the next one.
    const auto all = lines();
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].message == message) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

std::size_t log_capture::count_containing(std::string_view part) const {
    return count_if(lines(), [&](const log_line& l) { return has(l, part); });
}

std::size_t log_capture::count_containing(common::log::severity level, std::string_view part) const {
    return count_if(lines(), [&](const log_line& l) { return l.level == level && has(l, part); });
}

bool log_capture::contains(std::string_view part) const { return count_containing(part) > 0; }

bool log_capture::contains(common::log::severity level, std::string_view part) const {
    return count_containing(level, part) > 0;
}

std::string log_capture::dump() const {
    std::string out;
    for (const auto& line : lines()) {
        out += line.message;
        out += '\n';
    }
    return out;
}

// Reads the slot at the time of the call, so while a nested capture lives this returns that
// capture's logger.
spdlog::logger& log_capture::logger() { return *common::log::get_logger(); }

}  // namespace sorvik::test_support
