// The log header comes before any Qt header (Qt's "emit" keyword macro).
#include "sorvik/common/log.hpp"
#include "qt_message_log.hpp"

#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <QtGlobal>
#include <QString>

#include "sorvik/common/string.hpp"

namespace sorvik::view::program {

namespace {

std::mutex early_qt_mutex;
// Messages that come before the log is open, written once it is (bounded).
std::vector<std::pair<QtMsgType, std::string>> early_qt_messages;
constexpr std::size_t max_early_qt_messages = 64;
bool log_open = false;

void log_qt_message(QtMsgType type, const std::string& text) {
    switch (type) {
    case QtDebugMsg: SORVIK_LOG_DEBUG("qt: {}", text); break;
    case QtInfoMsg: SORVIK_LOG_INFO("qt: {}", text); break;
    case QtWarningMsg: SORVIK_LOG_WARNING("qt: {}", text); break;
    case QtCriticalMsg:
    case QtFatalMsg: SORVIK_LOG_ERROR("qt: {}", text); break;
    }
}

void on_qt_message(QtMsgType type, const QMessageLogContext&, const QString& message) {
    const std::string text = sorvik::common::string::clip(message.toStdString());
    {
        std::lock_guard<std::mutex> lock(early_qt_mutex);
        if (!log_open) {
            if (early_qt_messages.size() < max_early_qt_messages) {
                early_qt_messages.emplace_back(type, text);
            }
            return;
        }
    }
    log_qt_message(type, text);
    if (type == QtFatalMsg) {
        // Qt aborts next: a console that takes lines gets the reason first.
        (void)sorvik::common::log::drain_console(250);
    }
}

}  // namespace

void route_qt_messages_to_the_log() { qInstallMessageHandler(on_qt_message); }

void log_is_open_for_qt_messages() {
    std::vector<std::pair<QtMsgType, std::string>> early;
    {
        std::lock_guard<std::mutex> lock(early_qt_mutex);
        log_open = true;
        early.swap(early_qt_messages);
    }
    for (const auto& [type, text] : early) {
        log_qt_message(type, text);
    }
}

}  // namespace sorvik::view::program
