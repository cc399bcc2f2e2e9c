#pragma once
// Chooses where sensor data comes from (the local service or the in-process
// sensor stack), builds and wires the poller, the math processor, the
// preferences and their writer, the theme and the main window, runs them and
// stops them in order at shut-down.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>

#include "sorvik/view/config.hpp"
#include "sorvik/view/controller/language_selector.hpp"
#include "sorvik/view/core/memory_upkeep.hpp"
#include "sorvik/view/core/poller_handle.hpp"
#include "sorvik/view/core/records.hpp"
#include "sorvik/view/core/settings_store_check.hpp"
#include "sorvik/view/core/theme.hpp"
#include "sorvik/view/file_notice.hpp"

class QMessageBox;
class QThread;

namespace sorvik::view::core {
class app_config;
class direct_device_poller;
class math_processor;
class settings_writer;
class test_device_poller;
}  // namespace sorvik::view::core

namespace sorvik::view::ui {
class dashboard;
}

namespace sorvik::view {

// What the service probe found.
struct probe_result {
    bool service_mode = false;
    int major = 0;
    int minor = 0;
    int patch = 0;
};

class harness : public QObject {
    Q_OBJECT

public:
    explicit harness(QObject* parent = nullptr);
    ~harness() override;

    bool load(const sorvik::view::config& config, const std::string& log_path);
    bool run();

    // True once the poller reported that it could not start; the program
    // then ends with a non-zero exit code.
    bool start_failed() const { return start_failed_; }

    // The version rule of the service: 3.8.0 and later. A negative number is
    // refused.
    static bool version_compatible(int major, int minor);

    // The bound of the whole stop, a deadline its waits share: 10 s, or
    // SORVIK_VIEW_THREAD_WAIT_MS from the environment.
    static std::chrono::milliseconds thread_wait_bound();
    // Tests: another bound (zero or less restores the default).
    static void set_thread_wait_bound(std::chrono::milliseconds bound);

    // The threads that did not finish within the bound at shut-down (or a
    // test source that did not stop). Their objects, and every object they may
    // still call, are left in place: the program then ends at once with exit
    // code 1 instead of returning from main, which would free them.
    bool stalled() const { return !stalled_.empty(); }
    const std::vector<std::string>& stalled_threads() const { return stalled_; }

    ui::dashboard* main_window() const { return dashboard_; }
    // What loading the configuration found (program start loads it before
    // the harness); said in the window at run() with what start finds of the
    // other files.
    void set_config_report(const config_file_report& report) { config_report_ = report; }
    // Where the log went when the data folder did not take it (program start
    // opens the log before the harness); said in the window with the rest.
    void set_log_report(const log_file_report& report) { start_files_.log = report; }
    // What the look at the settings found at start, and what says it and the
    // other files' faults in the window.
    const core::settings_store::start_report& settings_report() const { return settings_report_; }
    file_notice* file_notes() const { return file_notice_; }
    core::app_config* preferences() const { return app_config_; }
    const core::poller_handle& handle() const { return poller_handle_; }
    core::test_device_poller* test_poller() const { return test_poller_; }
    core::math_processor* math() const { return math_processor_; }
    bool direct_mode() const { return direct_mode_; }

    // How often the memory upkeep thread looks at the resident size (every
    // minute by default), and what it runs to give free heap pages back
    // (benchmarks wrap it); set before run(). It gives them back at its first
    // look and then only when the size has grown by its step since its lowest
    // (memory_upkeep). The thread runs from run() to the stop.
    void set_memory_upkeep(std::chrono::milliseconds interval, std::function<void()> work = {}) {
        upkeep_interval_ = interval;
        upkeep_work_ = std::move(work);
    }

signals:
    void start();
    void stop();

public slots:
    void on_about_to_quit();
    void on_poller_start_failed(QString reason);
    // The service's first message was not its server information: a warning
    // box on the main window says so (one box, brought up again each time).
    void on_service_answer_unexpected(QString message);
    void start_test_poller(sorvik::view::core::test_config config);
    void stop_test_poller();

protected:
    virtual bool load_internal();
    virtual bool on_run();

private:
    // The steps of load_internal, in their order.
    void make_poller();
    core::direct_device_poller* make_direct_poller() const;
    void make_math_and_settings_writer();
    void load_preferences_and_theme();
    void hand_units_to_the_poller();
    virtual void connect_internal();
    probe_result probe_service(const QString& host, quint16 port, std::chrono::milliseconds timeout);
    // Asks a worker thread to finish and waits a bounded time; logs an error
    // naming the thread and records it as stalled when it does not finish.
    bool finish_thread(QThread* thread, const char* name);
    void note_stalled(const char* name);
    // A thread that calls into the window (poller, math, test source) did not stop.
    bool window_in_use() const;
    // A thread that calls the math processor (poller, test source) did not stop.
    bool feeder_stalled() const;
    // The steps of on_about_to_quit, in their order.
    void stop_memory_upkeep();
    void stop_test_source_at_quit();
    void stop_data_sources();
    void close_main_window();
    void wait_for_image_saves();
    void stop_settings_writer();
    void report_stop();
    // Where the log is written, as the window names it.
    QString log_place() const;

    bool loaded_ = false;
    bool running_ = false;
    sorvik::view::config config_;
    std::string log_path_;
    controller::language_selector language_selector_;
    core::app_config* app_config_ = nullptr;
    core::theme theme_;
    QThread* poller_thread_ = nullptr;
    core::poller_handle poller_handle_;
    QThread* math_thread_ = nullptr;
    core::math_processor* math_processor_ = nullptr;
    QThread* settings_thread_ = nullptr;
    core::settings_writer* settings_writer_ = nullptr;
    ui::dashboard* dashboard_ = nullptr;
    std::unique_ptr<QThread> test_thread_;
    // Test source threads that did not stop: never destroyed while running.
    std::vector<std::unique_ptr<QThread>> stalled_test_threads_;
    core::test_device_poller* test_poller_ = nullptr;
    bool direct_mode_ = false;
    bool start_failed_ = false;
    bool shut_down_ = false;
    std::chrono::milliseconds upkeep_interval_{60'000};
    std::function<void()> upkeep_work_;
    std::unique_ptr<core::memory_upkeep> upkeep_;
    std::vector<std::string> stalled_;
    core::settings_store::start_report settings_report_;
    config_file_report config_report_;
    start_files start_files_;
    file_notice* file_notice_ = nullptr;
    QMessageBox* failure_box_ = nullptr;
    QPointer<QMessageBox> unexpected_box_;
};

}  // namespace sorvik::view
