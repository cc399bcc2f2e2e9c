// The log header comes before any Qt header (Qt's "emit" keyword macro).
#include "sorvik/common/log.hpp"
#include "sorvik/view/stop_request.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include <spdlog/logger.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>

namespace sorvik::view {

namespace {

std::atomic<bool> stop_wanted{false};
std::atomic<bool> stop_taken_up{false};

// Guards the receiver against its destruction while another thread posts to it.
std::mutex receiver_mutex;
stop_request* receiver = nullptr;

// Held by whoever ends the process, never released on that path: main
// cannot declare the stop complete while another thread is ending it.
std::mutex end_mutex;
bool stop_finished = false;

}  // namespace

void stop_request::post_delivery() {
    // Caller holds receiver_mutex.
    if (receiver != nullptr) {
        QMetaObject::invokeMethod(receiver, &stop_request::deliver, Qt::QueuedConnection);
    }
}

stop_request::stop_request(QObject* parent) : QObject(parent) {}

stop_request::~stop_request() {
    std::lock_guard<std::mutex> lock(receiver_mutex);
    if (receiver == this) {
        receiver = nullptr;
    }
}

bool stop_request::request() {
    if (stop_wanted.exchange(true)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(receiver_mutex);
    post_delivery();
    return true;
}

bool stop_request::requested() { return stop_wanted.load(); }

void stop_request::take_up() { stop_taken_up = true; }

bool stop_request::taken_up() { return stop_taken_up.load(); }

void stop_request::attach() {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(receiver_mutex);
    if (receiver != nullptr) {
        return;
    }
    receiver = new stop_request(app);
    if (stop_wanted.load()) {
        post_delivery();
    }
}

bool stop_request::quit_on_request(QEventLoop& loop) {
    {
        std::lock_guard<std::mutex> lock(receiver_mutex);
        if (receiver != nullptr) {
            connect(receiver, &stop_request::stop_requested, &loop, &QEventLoop::quit);
        }
    }
    // Checked after connecting: a request in between is delivered to the loop.
    return !stop_wanted.load();
}

void stop_request::deliver() {
    take_up();
    emit stop_requested();
    // exit rather than quit: ending the main loop must not depend on every
    // window agreeing to close. Does nothing outside the main loop, where the
    // start-up looks at requested() instead.
    QCoreApplication::exit(0);
}

void stop_request::end_at_once(int exit_code, std::string_view reason) {
    end_mutex.lock();
    if (stop_finished) {
        end_mutex.unlock();
        return;
    }
    SORVIK_LOG_ERROR("{}: ending at once with exit code {}", reason, exit_code);
    try {
        if (const auto& logger = common::log::get_logger()) {
            logger->flush();
        }
    } catch (...) {
        // The exit code still tells what happened.
    }
    std::fflush(nullptr);
    std::_Exit(exit_code);
}

void stop_request::finish() {
    std::lock_guard<std::mutex> lock(end_mutex);
    stop_finished = true;
}

void stop_request::reset() {
    stop_wanted = false;
    stop_taken_up = false;
    std::lock_guard<std::mutex> lock(end_mutex);
    stop_finished = false;
}

}  // namespace sorvik::view
