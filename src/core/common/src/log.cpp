#include "sorvik/common/log.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <filesystem>
#include <iostream>
#include <system_error>

#include <spdlog/logger.h>
#include <spdlog/spdlog.h>

#include "append_file_sink.hpp"
#include "console_sink.hpp"
#include "platform.hpp"
#include "sorvik/common/crash.hpp"
#include "sorvik/common/string.hpp"

#ifndef SORVIK_SOURCE_ROOT_TEXT
#define SORVIK_SOURCE_ROOT_TEXT ""
#endif
#ifndef SORVIK_BUILD_FOLDER_TEXT
#define SORVIK_BUILD_FOLDER_TEXT ""
#endif

namespace sorvik::common::log {

namespace {

bool initialised = false;

constexpr std::string_view source_root_text = SORVIK_SOURCE_ROOT_TEXT;
constexpr std::string_view build_folder_text = SORVIK_BUILD_FOLDER_TEXT;

// Reaches the logger's own error handler, which is protected.
struct error_handler_access : spdlog::logger {
    static void report(spdlog::logger& logger, const std::string& message) {
        auto handler = &error_handler_access::err_handler_;
        (logger.*handler)(message);
    }
};

spdlog::level::level_enum to_level(severity level) {
    const auto value = static_cast<unsigned>(level);
    return value <= 4 ? static_cast<spdlog::level::level_enum>(value) : spdlog::level::warn;
}

std::string with_forward_slashes(std::string text) {
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

// A drive ("C:") or a leading separator makes a name absolute on any platform.
bool is_rooted(const std::string& text) {
    if (!text.empty() && text[0] == '/') {
        return true;
    }
    return text.size() >= 2 && text[1] == ':' &&
           ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'));
}

// There is no logger yet: the reason goes to standard error, where a
// failure is looked for (standard output may be a pipe nobody reads).
void print_error(const std::string& text) { std::cerr << text << std::endl; }

// Flushes every registered logger every 100 ms (the backend's own flusher
// only counts whole seconds).
class periodic_flusher {
public:
    periodic_flusher()
        : thread_([this] {
              crash::install_thread_stack();
              std::unique_lock<std::mutex> lock(mutex_);
              while (!cv_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stop_; })) {
                  lock.unlock();
                  try {
                      spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
                  } catch (...) {}
                  lock.lock();
              }
          }) {}
    ~periodic_flusher() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread thread_;
};

// The console sink of init(), for drain_console.
std::weak_ptr<console_sink>& console_slot() {
    static std::weak_ptr<console_sink> slot;
    return slot;
}

void start_flusher() {
    // Constructed after the backend's registry, so it stops before the registry goes.
    static periodic_flusher flusher;
}

}  // namespace

std::shared_ptr<spdlog::logger>& get_logger() {
    static std::shared_ptr<spdlog::logger> slot;
    return slot;
}

bool drain_console(std::int64_t bound_ms) noexcept {
    try {
        if (const auto sink = console_slot().lock()) {
            return sink->drain(std::chrono::milliseconds(std::max<std::int64_t>(bound_ms, 0)));
        }
    } catch (...) {}
    return true;
}

std::string relative_source_path(const std::string& source_file, const std::string& source_root,
                                 const std::string& build_folder) {
    // Separators are unified first so that mixed names resolve the same way on every platform.
    std::string path = with_forward_slashes(source_file);
    if (!path.empty() && !build_folder.empty() && !is_rooted(path)) {
        path = (std::filesystem::path(with_forward_slashes(build_folder)) / path).lexically_normal().generic_string();
    }
    const std::string root = with_forward_slashes(source_root);
    if (root.empty()) {
        return path;
    }
    if (string::starts_with(string::to_lower(path), string::to_lower(root))) {
        return path.substr(root.size());
    }
    return path;
}

namespace detail {

bool enabled(severity level) noexcept {
    const auto& logger = get_logger();
    return logger && logger->should_log(to_level(level));
}

std::string location(std::string_view source_file) {
    // The usual case: the compiler's -ffile-prefix-map already named the file
    // relative to the source root (or absolutely under it), with nothing to
    // normalise. A name with "." or ".." steps is one the compiler was given
    // relative to the folder it ran in, the build folder (ccache with a
    // base_dir hands the compiler such names, which the prefix map does not
    // reach): the general rule resolves it there.
    const auto clean = [](std::string_view p) {
        return p.find('\\') == std::string_view::npos && p.find("//") == std::string_view::npos &&
               p.find("./") == std::string_view::npos && !p.ends_with("/.") && !p.ends_with("/..") && p != "." &&
               p != "..";
    };
    if (!source_root_text.empty() && !source_file.empty() && clean(source_file)) {
        if (source_file.front() != '/' && !is_rooted(std::string(source_file.substr(0, 2)))) {
            return std::string(source_file);
        }
        if (source_file.starts_with(source_root_text)) {
            return std::string(source_file.substr(source_root_text.size()));
        }
    }
    return relative_source_path(std::string(source_file), std::string(source_root_text),
                                std::string(build_folder_text));
}

void emit(severity level, std::string_view format, fmt::format_args args) noexcept {
    try {
        auto logger = get_logger();
        if (!logger) {
            return;
        }
        if (static_cast<unsigned>(level) > 4) {
            logger->log(spdlog::level::warn,
                        fmt::format("unknown severity level({}) using WARNING as fallback", level));
        }
        fmt::memory_buffer text;
        try {
            fmt::vformat_to(fmt::appender(text), fmt::string_view(format.data(), format.size()), args);
        } catch (const std::exception& e) {
            error_handler_access::report(*logger, e.what());
            return;
        }
        logger->log(to_level(level), spdlog::string_view_t(text.data(), text.size()));
    } catch (...) {
        // Logging must never take the caller down.
    }
}

}  // namespace detail

namespace {

// Makes the logger over the log file (none: the console alone) and puts it in
// the slot. False, with the backend's words in reason, when the file cannot be opened.
bool open_logger(const std::filesystem::path& file, const std::string& pattern, bool console,
                 std::uint64_t max_file_size, std::string& reason) {
    std::shared_ptr<spdlog::logger> logger;
    try {
        std::vector<spdlog::sink_ptr> sinks;
        if (!file.empty()) {
            // Other copies of the program may share this data folder and so this file.
            sinks.push_back(std::make_shared<append_file_sink>(file, static_cast<std::size_t>(max_file_size), 3));
        }
        if (console) {
            auto sink = std::make_shared<console_sink>(std::make_shared<stdout_writer_sink>());
            console_slot() = sink;
            sinks.push_back(std::move(sink));
        }
        logger = std::make_shared<spdlog::logger>("sorvik", sinks.begin(), sinks.end());
    } catch (const spdlog::spdlog_ex& e) {
        console_slot().reset();
        reason = e.what();
        return false;
    }

    get_logger() = logger;
    logger->set_pattern(pattern, spdlog::pattern_time_type::local);
    logger->set_level(spdlog::level::info);
    // Warnings and errors reach the file at once, with every line before them:
    // a crash right after one (an abort) must not leave an empty log.
    logger->flush_on(spdlog::level::warn);
    spdlog::set_default_logger(logger);
    start_flusher();
    initialised = true;
    return true;
}

void log_opened(const std::string& log_file) {
    SORVIK_LOG_INFO("=============================================================");
    SORVIK_LOG_INFO("logs initialized using log app file({})", log_file);
}

// Why the data folder did not take the log: the folder's own refusal when it
// takes no file at all, else the backend's words about the log file.
void describe_failure(init_failure* failure, const std::filesystem::path& folder, const std::string& reason) {
    if (failure == nullptr) {
        return;
    }
    failure->folder = folder.string();
    std::string refusal;
    failure->folder_unwritable = !platform::folder_takes_files(folder, refusal);
    failure->reason = failure->folder_unwritable ? refusal : reason;
}

}  // namespace

bool init(const std::string& name, const std::string& pattern, bool console, std::uint64_t max_file_size,
          bool system_wide, std::string& log_file, init_failure* failure) {
    if (initialised) {
        return true;
    }

    std::filesystem::path folder;
    if (auto root = platform::data_root(system_wide)) {
        folder = *root / "Sorvik";
    } else {
        // Never the shared temporary folder itself: a private one under it.
        std::string reason;
        auto temp = platform::private_temp_folder(reason);
        if (!temp) {
            print_error("Error: Unable to get data folder environment variable");
            if (failure != nullptr) {
                failure->reason = reason;
                failure->folder_unwritable = true;
            }
            return false;
        }
        folder = *temp;
    }

    std::error_code ec;
    if (!std::filesystem::exists(folder, ec) || ec) {
        ec.clear();
        std::filesystem::create_directories(folder, ec);
        if (ec) {
            print_error("Error: Unable to create log directory: " + folder.string() + " (" + ec.message() + ")");
            if (failure != nullptr) {
                failure->folder = folder.string();
                failure->reason = ec.message();
                failure->folder_unwritable = true;
            }
            return false;
        }
    }

    const std::filesystem::path file = folder / (name + "-log.log");
    log_file = file.string();

    std::string reason;
    if (!open_logger(file, pattern, console, max_file_size, reason)) {
        print_error("Error: Unable to create log file: " + log_file + " (" + reason + ")");
        describe_failure(failure, folder, reason);
        return false;
    }
    log_opened(log_file);
    return true;
}

bool init_elsewhere(const std::string& name, const std::string& pattern, bool console, std::uint64_t max_file_size,
                    std::string& log_file) {
    if (initialised) {
        return true;
    }
    std::string reason;
    if (auto temp = platform::private_temp_folder(reason)) {
        const std::filesystem::path file = *temp / (name + "-log.log");
        if (open_logger(file, pattern, console, max_file_size, reason)) {
            log_file = file.string();
            log_opened(log_file);
            return true;
        }
    }
    log_file.clear();
    if (!console || !open_logger({}, pattern, console, max_file_size, reason)) {
        return false;
    }
    SORVIK_LOG_WARNING("no log file could be made in the temporary folder either ({}): the log goes to the console "
                       "alone",
                       reason);
    return true;
}

namespace {
void switch_level(spdlog::level::level_enum target, const char* text, bool on) {
    const auto& logger = get_logger();
    if (!logger) {
        return;
    }
    if (logger->level() < target) {
        return;
    }
    logger->set_level(target);
    write(info, __FILE__, __LINE__, std::string(SORVIK_LOG_PREFIX) + text, on ? "enabled" : "disabled");
}
}  // namespace

void set_debug(bool on) { switch_level(on ? spdlog::level::debug : spdlog::level::info, "debug logging {}", on); }

void set_trace(bool on) { switch_level(on ? spdlog::level::trace : spdlog::level::info, "trace logging {}", on); }

}  // namespace sorvik::common::log
