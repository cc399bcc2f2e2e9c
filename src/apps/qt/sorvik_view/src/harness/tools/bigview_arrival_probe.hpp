#pragma once
// Big View arrival measurement: the Big View tab is made current as soon as the
// window shows; when the expected number of devices has arrived, a click on the
// Sources tab title is posted and the time until the window answers it is taken,
// then the same for a click back on Big View. A few seconds later, once the
// Sources tab has made every card, it prints both times, when the last card was
// made, the Big View rows and the resident memory, then quits.
// Built only into the measurement copy of the program (sorvik_view_bigview_probe).
//
//   SORVIK_PROBE_DEVICES  devices to wait for (default 450)
//   SORVIK_PROBE_BOUND    seconds to wait for them before giving up (default 180)
//   SORVIK_PROBE_CLICK_AT "window" (default): click when the window has taken in the
//                         last device; "poller": when the poller reported it
//   SORVIK_PROBE_TAB      index of the tab clicked first (default 0, Sources)

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <QCoreApplication>
#include <QMouseEvent>
#include <QObject>
#include <QPointer>
#include <QScrollArea>
#include <QTabBar>
#include <QTabWidget>
#include <QThread>
#include <QTimer>

#include "sorvik/view/core/poller_handle.hpp"
#include "sorvik/view/core/records.hpp"
#include "sorvik/view/harness.hpp"
#include "sorvik/view/ui/big_view.hpp"
#include "sorvik/view/ui/sliced_queue.hpp"
#include "sorvik/view/ui/source_panel.hpp"
#include "sorvik/view/ui/window.hpp"

namespace sorvik::view::bench {

using probe_clock = std::chrono::steady_clock;

inline int probe_devices() {
    return qEnvironmentVariableIsSet("SORVIK_PROBE_DEVICES") ? qEnvironmentVariableIntValue("SORVIK_PROBE_DEVICES")
                                                             : 450;
}

// "VmRSS" or "VmHWM" of this process in MiB; -1 when unreadable.
inline double probe_memory_mib(const std::string& key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
    }
    return -1.0;
}

class bigview_arrival_probe : public QObject {
public:
    explicit bigview_arrival_probe(harness& h, QObject* parent = nullptr)
        : QObject(parent), harness_(h), expected_(probe_devices()) {
        ui::dashboard* window = h.main_window();
        tabs_ = window->tabs();
        // The tab's scroll area: the page goes into it only as the tab first shows.
        big_page_ = tabs_->indexOf(tabs_->findChild<QScrollArea*>(QStringLiteral("big_view_scroll")));
        tabs_->setCurrentIndex(big_page_);
        started_ = probe_clock::now();

        // Counted on the poller's own thread, so a busy window does not delay it.
        counter_ = new QObject;
        counter_->moveToThread(h.handle().poller->thread());
        h.handle().connect_device_added(counter_, [this](const core::device_info&) {
            if (++arrived_ == expected_) {
                std::lock_guard<std::mutex> lock(mutex_);
                all_arrived_ = probe_clock::now();
                arrival_seen_ = true;
                cv_.notify_all();
            }
        });
        // Taken in by the window after every panel's own handler of the same device.
        h.handle().connect_device_added(this, [this](const core::device_info&) {
            if (++taken_in_ != expected_) return;
            window_arrived_ = probe_clock::now();
            note_cards_made();
            if (!click_at_poller_) click(first_tab_);
        });
        // The Sources tab takes a burst in a few devices per turn: when its last card is made.
        connect(window->sources()->arrivals(), &ui::sliced_queue::ran, this, [this] { note_cards_made(); });
        connect(tabs_, &QTabWidget::currentChanged, this, [this](int index) { on_tab(index); });
        watcher_ = std::thread([this] { watch(); });
    }

    ~bigview_arrival_probe() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            cv_.notify_all();
        }
        if (watcher_.joinable()) watcher_.join();
        QMetaObject::invokeMethod(counter_, "deleteLater");
    }

private:
    // Off the GUI thread: waits for the devices, then clicks like a user would.
    void watch() {
        const int bound =
            qEnvironmentVariableIsSet("SORVIK_PROBE_BOUND") ? qEnvironmentVariableIntValue("SORVIK_PROBE_BOUND") : 180;
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cv_.wait_for(lock, std::chrono::seconds(bound), [this] { return arrival_seen_ || stopping_; })) {
            lock.unlock();
            QMetaObject::invokeMethod(
                this, [this] { report(false); }, Qt::QueuedConnection);
            return;
        }
        if (stopping_ || !click_at_poller_) return;
        lock.unlock();
        click(first_tab_);
    }

    // Posts a press and release on the title of tab index, as the window system would.
    void click(int index) {
        clicked_ = probe_clock::now().time_since_epoch().count();
        const QPoint at = tabs_->tabBar()->tabRect(index).center();
        const QPointF local(at);
        const QPointF global(tabs_->tabBar()->mapToGlobal(at));
        QCoreApplication::postEvent(tabs_->tabBar(), new QMouseEvent(QEvent::MouseButtonPress, local, global,
                                                                     Qt::LeftButton, Qt::LeftButton, Qt::NoModifier));
        QCoreApplication::postEvent(tabs_->tabBar(), new QMouseEvent(QEvent::MouseButtonRelease, local, global,
                                                                     Qt::LeftButton, Qt::NoButton, Qt::NoModifier));
    }

    void on_tab(int index) {
        if (!arrival_seen()) return;
        const probe_clock::duration since(probe_clock::now().time_since_epoch().count() - clicked_.load());
        const double ms = std::chrono::duration<double, std::milli>(since).count();
        if (index == first_tab_ && first_answer_ms_ < 0) {
            first_answer_ms_ = ms;
            // Back to Big View once the window has drawn the Sources tab.
            QTimer::singleShot(0, this, [this] { click(big_page_); });
        } else if (index == big_page_ && second_answer_ms_ < 0) {
            second_answer_ms_ = ms;
            // A few seconds on, and once every Sources card is made (within 60 s).
            report_due_ = probe_clock::now() + std::chrono::seconds(3);
            auto* wait = new QTimer(this);
            connect(wait, &QTimer::timeout, this, [this, wait] {
                const auto now = probe_clock::now();
                if (now < report_due_) return;
                if (cards_made_ == probe_clock::time_point{} && now < report_due_ + std::chrono::seconds(57)) return;
                wait->stop();
                report(true);
            });
            wait->start(100);
        }
    }

    void note_cards_made() {
        if (cards_made_ != probe_clock::time_point{} || taken_in_ != expected_) return;
        if (!harness_.main_window()->sources()->arrivals()->empty()) return;
        cards_made_ = probe_clock::now();
    }

    bool arrival_seen() {
        if (!click_at_poller_) return taken_in_ == expected_;
        std::lock_guard<std::mutex> lock(mutex_);
        return arrival_seen_;
    }

    void report(bool arrived) {
        const double since_start = std::chrono::duration<double>(all_arrived_ - started_).count();
        const double taken_in_ms = std::chrono::duration<double, std::milli>(window_arrived_ - all_arrived_).count();
        const double cards_ms = cards_made_ == probe_clock::time_point{}
                                    ? -1.0
                                    : std::chrono::duration<double, std::milli>(cards_made_ - all_arrived_).count();
        const int rows = harness_.main_window()->big()->shown_rows().size();
        std::printf(
            "bigview probe: devices %d/%d arrived %s after %.1f s, in the window %.0f ms later, every Sources card "
            "made %.0f ms later; click at %s: "
            "click on tab %d answered in %.0f ms, big view click in %.0f ms; big view rows %d; "
            "VmRSS %.0f MiB VmHWM %.0f MiB\n",
            arrived_.load(), expected_, arrived ? "all" : "NOT all", arrived ? since_start : -1.0, taken_in_ms,
            cards_ms, click_at_poller_ ? "poller" : "window", first_tab_, first_answer_ms_, second_answer_ms_, rows,
            probe_memory_mib("VmRSS"), probe_memory_mib("VmHWM"));
        std::fflush(stdout);
        QCoreApplication::quit();
    }

    harness& harness_;
    const int expected_;
    const bool click_at_poller_ = qEnvironmentVariable("SORVIK_PROBE_CLICK_AT") == QStringLiteral("poller");
    const int first_tab_ = qEnvironmentVariableIntValue("SORVIK_PROBE_TAB");
    int taken_in_ = 0;
    probe_clock::time_point window_arrived_;
    probe_clock::time_point cards_made_{};
    probe_clock::time_point report_due_{};
    QTabWidget* tabs_ = nullptr;
    int big_page_ = -1;
    QObject* counter_ = nullptr;
    std::atomic<int> arrived_{0};
    std::mutex mutex_;
    std::condition_variable cv_;
    bool arrival_seen_ = false;
    bool stopping_ = false;
    probe_clock::time_point started_;
    probe_clock::time_point all_arrived_;
    std::atomic<probe_clock::rep> clicked_{0};
    double first_answer_ms_ = -1.0;
    double second_answer_ms_ = -1.0;
    std::thread watcher_;
};

}  // namespace sorvik::view::bench
