/*
 * Turns an uncaught exception into a logged error, a note for the crash report and an abort.
 * install_handler sets up the platform's handlers before it registers on_terminate, which leans on
 * them: on POSIX its abort raises SIGABRT, and the signal handler writes the report. The note is
 * therefore stored before the abort.
 */
#include "sorvik/common/crash.hpp"

#include <cstdlib>

#include <spdlog/spdlog.h>

#include "crash_report.hpp"
#include "sorvik/common/log.hpp"

namespace sorvik::common::crash {

std::string current_exception_message(std::exception_ptr exception) {
    if (!exception) {
        return "no active exception";
    }
    try {
        std::rethrow_exception(exception);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "exception of a type not derived from std::exception";
    }
}

void on_terminate() {
    // Normal context: logging and flushing are safe here, unlike in the signal
    // handler that the abort below ends in.
    try {
        const std::string message = current_exception_message(std::current_exception());
        SORVIK_LOG_ERROR("abnormal termination: {}", message);
        detail::set_report_note("abnormal termination: " + message);
        if (auto logger = log::get_logger()) {
            logger->flush();
        }
        // The default logger may be the very one flushed above; the comparison keeps it from being
        // flushed twice.
        if (auto fallback = spdlog::default_logger(); fallback && fallback != log::get_logger()) {
            fallback->flush();
        }
    } catch (...) {}
    std::abort();
}

void install_handler(const std::string& name, const std::string& log_file) {
    const std::string path = detail::report_path_for(name, log_file);
    detail::install_platform_handlers(path);
    std::set_terminate(&on_terminate);
    SORVIK_LOG_INFO("crash handler installed: dumps will be written to({})", path);
}

}  // namespace sorvik::common::crash
