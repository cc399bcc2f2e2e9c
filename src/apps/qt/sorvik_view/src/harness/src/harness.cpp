// The log header comes before any Qt header (Qt's "emit" keyword macro).
#include "sorvik/common/log.hpp"
#include "sorvik/view/harness.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QScopeGuard>
#include <QSemaphore>
#include <QStyleFactory>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QWebSocket>

#include "sorvik/common/config.hpp"
#include "sorvik/common/string.hpp"
#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/direct_device_poller.hpp"
#include "sorvik/view/core/path_text.hpp"
#include "sorvik/view/core/math_processor.hpp"
#include "sorvik/view/core/service_device_poller.hpp"
#include "sorvik/view/core/settings_writer.hpp"
#include "sorvik/view/core/shutdown_wait.hpp"
#include "sorvik/view/core/test_device_poller.hpp"
#include "sorvik/view/duration_limits.hpp"
#include "sorvik/view/file_notice.hpp"
#include "sorvik/view/stop_request.hpp"
#include "sorvik/view/ui/big_view.hpp"
#include "sorvik/view/ui/graph/panel.hpp"
#include "sorvik/view/ui/panels.hpp"
#include "sorvik/view/ui/window.hpp"

namespace sorvik::view {

namespace {

std::int64_t ms(std::chrono::milliseconds value, const char* key) { return checked_ms(value, key).count(); }

int ms_int(std::chrono::milliseconds value, const char* key) {
    return static_cast<int>(checked_ms(value, key).count());
}

// A thread that was never started (loaded, then shut down without running)
// never emits finished, so the deleteLater tied to it never comes.
bool never_started(const QThread* thread) { return thread != nullptr && !thread->isRunning() && !thread->isFinished(); }

// A deadline's time left for the calls that take milliseconds.
int left_ms(const QDeadlineTimer& deadline) {
    return static_cast<int>(std::clamp<qint64>(deadline.remainingTime(), 0, INT_MAX));
}

// The service's information page is a few hundred bytes; a reply that says
// or turns out to be longer is abandoned rather than held in memory.
constexpr qint64 max_service_info_bytes = 64 * 1024;

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) {
        text += text.empty() ? name : ", " + name;
    }
    return text;
}

}  // namespace

harness::harness(QObject* parent) : QObject(parent), language_selector_(this) {}

harness::~harness() {
    // A thread still running here did not stop at shut-down: one more bounded
    // wait (a test may have released it since), then the thread objects and
    // everything it may call are let go, never destroyed under it. This wait
    // is not part of the stop (the program ends at once before it when a
    // thread stalled); the stop's deadline ends with the harness.
    const auto end_of_stop = qScopeGuard([] { core::shutdown::end_stop(); });
    std::vector<QThread*> threads = {poller_thread_, math_thread_, settings_thread_, test_thread_.get()};
    for (const auto& thread : stalled_test_threads_) {
        threads.push_back(thread.get());
    }
    bool running = false;
    // One bound for all of them, as for the stop itself.
    const QDeadlineTimer deadline(thread_wait_bound().count());
    for (QThread* thread : threads) {
        // Not isRunning(): it turns false as the thread starts to finish, while
        // the thread still deletes its objects (a poller connected to the
        // window); wait() returns only once it has finished, at once for a
        // thread that never ran.
        if (thread != nullptr) {
            thread->quit();
            running = !thread->wait(deadline) || running;
        }
    }
    if (running) {
        for (QObject* child :
             std::initializer_list<QObject*>{poller_thread_, math_thread_, settings_thread_, app_config_}) {
            if (child != nullptr) {
                child->setParent(nullptr);
            }
        }
        (void)test_thread_.release();
        for (auto& thread : stalled_test_threads_) {
            (void)thread.release();
        }
        return;
    }
    if (shut_down_) {
        // Left in place by a stall that has ended since.
        delete dashboard_;
        dashboard_ = nullptr;
        if (never_started(math_thread_)) {
            delete math_processor_;
            math_processor_ = nullptr;
        }
    }
}

std::chrono::milliseconds harness::thread_wait_bound() { return core::shutdown::wait_bound(); }

void harness::set_thread_wait_bound(std::chrono::milliseconds bound) { core::shutdown::set_wait_bound(bound); }

bool harness::version_compatible(int major, int minor) {
    if (major < 0 || minor < 0) {
        return false;
    }
    return major == 3 ? minor >= 8 : major >= 3;
}

bool harness::load(const sorvik::view::config& config, const std::string& log_path) {
    if (loaded_) {
        SORVIK_LOG_WARNING("config is already loaded: skipping...");
        return true;
    }
    if (!config.loaded) {
        SORVIK_LOG_WARNING("provided config({}) is not loaded: skipping...", config.to_string());
        return false;
    }
    config_ = config;
    log_path_ = log_path;
    if (load_internal()) {
        connect_internal();
        loaded_ = true;
        return true;
    }
    SORVIK_LOG_WARNING("load internal failed");
    return false;
}

bool harness::run() {
    if (running_) {
        SORVIK_LOG_WARNING("harness is already running: skipping...");
        return false;
    }
    if (!loaded_) {
        SORVIK_LOG_WARNING("config not already loaded: skipping...");
        return false;
    }
    running_ = true;
    if (on_run()) {
        // Off the GUI thread: on a large heap the walk takes a good part of a second.
        upkeep_ = std::make_unique<core::memory_upkeep>(upkeep_interval_, upkeep_work_);
        SORVIK_LOG_INFO("harness run finished");
        return true;
    }
    SORVIK_LOG_WARNING("on_run failed");
    running_ = false;
    return false;
}

probe_result harness::probe_service(const QString& host, quint16 port, std::chrono::milliseconds timeout) {
    probe_result result;
    // The configured address as the log quotes it: a line stays a line.
    const std::string host_text = sorvik::common::string::clip(host.toStdString());
    const int bound = static_cast<int>(timeout.count());
    if (stop_request::requested()) {
        SORVIK_LOG_INFO("harness: stop requested: service probe skipped - direct device mode");
        return result;
    }
    const auto abandoned = [&] {
        SORVIK_LOG_INFO("harness: stop requested: service probe at {}:{} abandoned - direct device mode", host_text,
                        port);
    };
    {
        QNetworkAccessManager manager;
        QNetworkReply* reply = manager.get(
            QNetworkRequest(QUrl(QStringLiteral("http://%1:%2/sorvik-service-info").arg(host, QString::number(port)))));
        QEventLoop loop;
        connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        bool too_long = false;
        connect(reply, &QNetworkReply::downloadProgress, &loop, [&](qint64 received, qint64 total) {
            if (!too_long && (received > max_service_info_bytes || total > max_service_info_bytes)) {
                too_long = true;
                reply->abort();
            }
        });
        QTimer::singleShot(bound, &loop, &QEventLoop::quit);
        if (!reply->isFinished() && stop_request::quit_on_request(loop)) {
            loop.exec();
        }
        if (stop_request::requested()) {
            reply->abort();
            reply->deleteLater();
            abandoned();
            return result;
        }
        bool ok = false;
        if (too_long) {
            SORVIK_LOG_WARNING("harness: the service information at {}:{} is longer than {} bytes: not read", host_text,
                               port, max_service_info_bytes);
        } else if (reply->isFinished() && reply->error() == QNetworkReply::NoError) {
            if (const auto v = core::parse_service_info(reply->readAll())) {
                result.major = v->major;
                result.minor = v->minor;
                result.patch = v->patch;
                ok = true;
            }
        }
        if (!reply->isFinished()) {
            reply->abort();
        }
        reply->deleteLater();
        if (!ok) {
            SORVIK_LOG_INFO("harness: no sorvik-service running at {}:{} - direct device mode", host_text, port);
            return result;
        }
    }
    if (!version_compatible(result.major, result.minor)) {
        SORVIK_LOG_INFO(
            "harness: sorvik-service version {}.{}.{} is too low, requires 3.8.0 and up - direct device mode",
            result.major, result.minor, result.patch);
        return result;
    }
    {
        auto socket = std::make_unique<QWebSocket>(QString(), QWebSocketProtocol::Version13);
        auto loop = std::make_unique<QEventLoop>();
        bool message_received = false;
        connect(socket.get(), &QWebSocket::textMessageReceived, loop.get(), [&](const QString&) {
            message_received = true;
            loop->quit();
        });
        // Qt 6.4 names this signal "error".
        connect(socket.get(), QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), loop.get(),
                [&](QAbstractSocket::SocketError) { loop->quit(); });
        connect(socket.get(), &QWebSocket::disconnected, loop.get(), &QEventLoop::quit);
        QTimer::singleShot(bound, loop.get(), &QEventLoop::quit);
        socket->open(QUrl(QStringLiteral("ws://%1:%2/3.8.0/ws/exhaustive").arg(host, QString::number(port))));
        if (stop_request::quit_on_request(*loop)) {
            loop->exec();
        }
        if (stop_request::requested()) {
            abandoned();
        } else if (message_received) {
            socket->close(QWebSocketProtocol::CloseCodeNormal, QString());
            SORVIK_LOG_INFO("harness: sorvik-service available at {}:{} - service mode", host_text, port);
            result.service_mode = true;
        } else {
            SORVIK_LOG_INFO("harness: failed to open WebSocket at {}:{} - direct device mode", host_text, port);
        }
        socket->disconnect();
        socket->abort();
    }
    return result;
}

bool harness::load_internal() {
    core::register_meta_types();
    make_poller();
    make_math_and_settings_writer();
    load_preferences_and_theme();
    hand_units_to_the_poller();
    dashboard_ = new ui::dashboard(app_config_, &config_, poller_handle_, theme_);
    dashboard_->sources()->set_math_processor(math_processor_);
    return true;
}

// The service's poller when a compatible service answers, else the sensor
// stack's own, on the poller thread.
void harness::make_poller() {
    poller_thread_ = new QThread(this);
    poller_thread_->setObjectName(QStringLiteral("poller"));
    const QString host = QString::fromStdString(config_.connection_url);
    const auto port = static_cast<quint16>(config_.connection_port);
    const QString ws_address = QStringLiteral("ws://%1:%2/3.8.0/ws/exhaustive").arg(host, QString::number(port));
    const probe_result probe =
        probe_service(host, port, checked_ms(config_.probe_timeout, "/connection/probe_timeout"));

    if (probe.service_mode) {
        auto* poller =
            new core::service_device_poller(ws_address, ms(config_.repeat_interval, "/connection/repeat_interval"),
                                            ms(config_.stale_threshold, "/connection/stale_threshold"),
                                            ms(config_.reconnect_delay, "/connection/reconnect_delay"));
        connect(poller, &core::service_device_poller::server_info_unexpected, this,
                &harness::on_service_answer_unexpected, Qt::QueuedConnection);
        poller->moveToThread(poller_thread_);
        poller_handle_ = core::poller_handle(poller);
        direct_mode_ = false;
        return;
    }
    auto* poller = make_direct_poller();
    poller->moveToThread(poller_thread_);
    poller_handle_ = core::poller_handle(poller);
    direct_mode_ = true;
}

core::direct_device_poller* harness::make_direct_poller() const {
    const config& c = config_;
    return new core::direct_device_poller(
        c.timer_max_number_drifts, ms(c.timer_min_interval, "/direct/service/timer/min_interval"),
        ms(c.sleep_awake_duration, "/direct/service/sleep/awake_duration"),
        ms(c.sleep_update_interval, "/direct/service/sleep/update_interval"), c.vareknet_udp_port,
        ms(c.vareknet_server_detection_interval, "/direct/service/vareknet/server_detection_interval"),
        ms(c.vareknet_client_list_interval, "/direct/service/vareknet/client_list_interval"),
        c.vareknet_reconnect_backoff_factor,
        ms(c.vareknet_reconnect_backoff_max, "/direct/service/vareknet/reconnect_backoff_max"),
        ms(c.vareknet_ping_interval, "/direct/service/vareknet/ping_interval"),
        ms(c.vareknet_max_pong_response_timeout, "/direct/service/vareknet/max_pong_response_timeout"),
        ms(c.vareknet_data_interval, "/direct/service/vareknet/data_interval"), c.vareknet_enable_udp_scan,
        c.vareknet_clients_file, c.usb_client_max_retry,
        ms(c.usb_client_polling_interval, "/direct/service/usb/client_polling_interval"),
        ms(c.usb_client_pellnet_timeout, "/direct/service/usb/client_pellnet_timeout"),
        ms(c.usb_client_timeout, "/direct/service/usb/client_timeout"),
        ms(c.usb_detection_interval, "/direct/service/usb/detection_interval"),
        ms(c.usb_detection_details_interval, "/direct/service/usb/detection_details_interval"),
        checked_us(c.usb_libusb_events_processing_timeout, "/direct/service/usb/libusb_events_processing_timeout")
            .count(),
        ms(c.usb_libusb_interval, "/direct/service/usb/libusb_interval"),
        ms(c.usb_libusb_max_duration, "/direct/service/usb/libusb_max_duration"), c.usb_zam320_enable, c.sim_enable,
        ms(c.sim_manager_interval, "/direct/service/sim/manager_interval"),
        ms(c.sim_tick_interval, "/direct/service/sim/tick_interval"),
        ms(c.sim_publish_interval, "/direct/service/sim/publish_interval"), c.sim_noise_harmonics,
        c.sim_noise_fast_ratio, ms(c.sim_noise_slow_period, "/direct/service/sim/noise_slow_period"),
        c.sim_devices(), c.unit_temperature, c.unit_pressure, c.unit_frequency, c.unit_voltage, c.unit_current,
        c.unit_power, c.unit_length, c.unit_concentration, c.unit_relative_humidity, c.unit_light_intensity,
        c.sea_level_pressure, ms(c.direct_repeat_interval, "/direct/service/repeat_interval"),
        ms(c.direct_stale_threshold, "/direct/service/stale_threshold"));
}

void harness::make_math_and_settings_writer() {
    math_thread_ = new QThread(this);
    math_thread_->setObjectName(QStringLiteral("math"));
    math_processor_ = new core::math_processor(ms_int(config_.math_interval, "/math/interval"),
                                               ms_int(config_.math_watchdog, "/math/watchdog"));
    math_processor_->moveToThread(math_thread_);

    settings_thread_ = new QThread(this);
    settings_thread_->setObjectName(QStringLiteral("settings"));
    settings_writer_ = new core::settings_writer;
    settings_writer_->moveToThread(settings_thread_);
}

// The settings, looked at before anything reads them, and the colours.
void harness::load_preferences_and_theme() {
    // Before anything reads the settings: a file cut short loses its cut line
    // here, one that cannot be read whole is left alone.
    settings_report_ = core::settings_store::check_at_start();
    app_config_ = new core::app_config(this);
    app_config_->load();

    const std::filesystem::path data_folder = sorvik::common::config::folder(false);
    sorvik::common::json::read_failure theme_failure;
    theme_ = core::theme::load(data_folder, theme_failure);
    start_files_.theme_file = core::path_text(core::theme::file_path(data_folder));
    start_files_.theme_fault = core::file_fault::from(theme_failure);
    start_files_.data_folder = core::path_text(data_folder);
    QApplication::setStyle(core::theme::make_style(QStyleFactory::create(QStringLiteral("Fusion"))));
    theme_.apply(app_config_->dark_mode());

    app_config_->set_direct_mode(direct_mode_);
}

// The units and sea-level pressures the preferences hold, for the poller's first readings.
void harness::hand_units_to_the_poller() {
    const core::poller_handle& h = poller_handle_;
    if (h.set_temperature_unit) {
        h.set_temperature_unit(app_config_->temperature_unit());
    }
    if (h.set_pressure_unit) {
        h.set_pressure_unit(app_config_->pressure_unit());
    }
    if (h.set_frequency_unit) {
        h.set_frequency_unit(app_config_->frequency_unit());
    }
    if (h.set_voltage_unit) {
        h.set_voltage_unit(app_config_->voltage_unit());
    }
    if (h.set_current_unit) {
        h.set_current_unit(app_config_->current_unit());
    }
    if (h.set_power_unit) {
        h.set_power_unit(app_config_->power_unit());
    }
    if (h.set_length_unit) {
        h.set_length_unit(app_config_->length_unit());
    }
    if (h.set_concentration_unit) {
        h.set_concentration_unit(app_config_->concentration_unit());
    }
    if (h.set_ref_slp) {
        h.set_ref_slp(app_config_->ref_slp());
    }
    if (h.set_server_slp) {
        h.set_server_slp(app_config_->server_sea_level_pressure());
    }
}

void harness::connect_internal() {
    connect(qApp, &QCoreApplication::aboutToQuit, this, &harness::on_about_to_quit, Qt::DirectConnection);
    connect(app_config_, &core::app_config::dark_mode_changed, this, [this](bool v) { theme_.apply(v); });
    connect(app_config_, &core::app_config::has_changes, settings_writer_, &core::settings_writer::on_setting_changed,
            Qt::QueuedConnection);
    connect(dashboard_->sources()->math_channel_card(), &ui::math_card::math_channel_defs_changed, settings_writer_,
            &core::settings_writer::on_math_channels_changed, Qt::QueuedConnection);
    // Before any list the card sends: what it loaded, so that the writer keeps
    // and tells the rows it finds in the file that this copy did not load.
    QMetaObject::invokeMethod(
        settings_writer_,
        [writer = settings_writer_, seen = dashboard_->sources()->math_channel_card()->rows_seen_at_start()] {
            writer->on_math_rows_seen(seen);
        },
        Qt::QueuedConnection);
    file_notice_ = new file_notice(dashboard_, this);
    connect(settings_writer_, &core::settings_writer::store_unwritable, file_notice_, &file_notice::on_store_unwritable,
            Qt::QueuedConnection);
    connect(settings_writer_, &core::settings_writer::store_written_again, file_notice_,
            &file_notice::on_store_written_again, Qt::QueuedConnection);
    connect(settings_writer_, &core::settings_writer::math_row_elsewhere_found, file_notice_,
            &file_notice::on_math_row_elsewhere, Qt::QueuedConnection);
    file_notice* notes = file_notice_;
    poller_handle_.connect_clients_file_noted(
        notes, [notes](const core::clients_file_notice& notice) { notes->on_clients_file(notice); });

    core::app_config* prefs = app_config_;
    poller_handle_.connect_server_connected(
        prefs,
        [prefs](const QJsonObject& config, const QJsonObject& info, const QJsonObject& features) {
            prefs->on_server_connected(config, info, features);
        },
        Qt::QueuedConnection);
    poller_handle_.connect_server_disconnected(
        prefs, [prefs] { prefs->on_server_disconnected(); }, Qt::QueuedConnection);
    poller_handle_.connect_start_failed(
        dashboard_, [this](const QString& reason) { on_poller_start_failed(reason); }, Qt::QueuedConnection);

    QObject* poller = poller_handle_.poller;
    const core::poller_handle* h = &poller_handle_;
    // Unit and sea-level-pressure changes reach the poller on its own thread.
    const auto forward = [&](auto signal, auto member) {
        connect(
            app_config_, signal, poller,
            [h, member](auto v) {
                if (h->*member) {
                    (h->*member)(v);
                }
            },
            Qt::QueuedConnection);
    };
    forward(&core::app_config::temperature_unit_changed, &core::poller_handle::set_temperature_unit);
    forward(&core::app_config::pressure_unit_changed, &core::poller_handle::set_pressure_unit);
    forward(&core::app_config::frequency_unit_changed, &core::poller_handle::set_frequency_unit);
    forward(&core::app_config::voltage_unit_changed, &core::poller_handle::set_voltage_unit);
    forward(&core::app_config::current_unit_changed, &core::poller_handle::set_current_unit);
    forward(&core::app_config::power_unit_changed, &core::poller_handle::set_power_unit);
    forward(&core::app_config::length_unit_changed, &core::poller_handle::set_length_unit);
    forward(&core::app_config::concentration_unit_changed, &core::poller_handle::set_concentration_unit);
    forward(&core::app_config::ref_slp_changed, &core::poller_handle::set_ref_slp);
    forward(&core::app_config::server_sea_level_pressure_changed, &core::poller_handle::set_server_slp);

    core::math_processor* math = math_processor_;
    // Taken on the poller's thread (the processor's intake is thread-safe): the
    // math thread is not woken by readings, only by its own tick.
    poller_handle_.connect_channels_updated(
        math,
        [math](const QString& serial, const QList<core::channel_snapshot>& snap) {
            math->on_channels_updated(serial, snap);
        },
        Qt::DirectConnection);
    poller_handle_.connect_device_removed(math, [math](const QString& serial) { math->on_device_removed(serial); });

    connect(poller_thread_, &QThread::started, poller, [h] {
        if (h->start) {
            h->start();
        }
    });
    connect(poller_thread_, &QThread::finished, poller, &QObject::deleteLater);
    connect(math_thread_, &QThread::started, math_processor_, &core::math_processor::start);
    connect(math_thread_, &QThread::finished, math_processor_, &QObject::deleteLater);
    connect(settings_thread_, &QThread::started, settings_writer_, &core::settings_writer::start);
    connect(settings_thread_, &QThread::finished, settings_writer_, &QObject::deleteLater);

    connect(dashboard_, &ui::dashboard::test_start_requested, this, &harness::start_test_poller);
    connect(dashboard_, &ui::dashboard::test_stop_requested, this, &harness::stop_test_poller);

    connect(math_processor_, &core::math_processor::math_channels_updated, dashboard_->big(),
            &ui::big_view::on_math_channels_updated);
    connect(math_processor_, &core::math_processor::math_channels_updated, dashboard_->graph(),
            &ui::graph_panel::on_math_channels_updated, Qt::DirectConnection);
    connect(math_processor_, &core::math_processor::math_channels_updated, dashboard_->logging(),
            &ui::logging_panel::on_math_channels_updated, Qt::DirectConnection);
    connect(math_processor_, &core::math_processor::math_channels_updated, dashboard_->sources()->math_channel_card(),
            &ui::math_card::on_math_channels_updated);
}

bool harness::on_run() {
    if (QCoreApplication::instance() == nullptr) {
        SORVIK_LOG_WARNING("no QCoreApplication instance: engine creation skipped");
        return false;
    }
    dashboard_->show();
    start_files_.settings = settings_report_;
    start_files_.config = config_report_;
    start_files_.config.direct_mode = direct_mode_;
    start_files_.config.discovers_ostrels = config_.vareknet_enable_udp_scan;
    start_files_.config.runs_simulated_devices = config_.sim_enable;
    file_notice_->show_start(start_files_);
    poller_thread_->start(QThread::InheritPriority);
    math_thread_->start(QThread::InheritPriority);
    settings_thread_->start(QThread::InheritPriority);
    return true;
}

bool harness::finish_thread(QThread* thread, const char* name) {
    if (thread == nullptr) {
        return true;
    }
    thread->quit();
    core::shutdown::waiting_for waiting(name);
    if (thread->wait(core::shutdown::deadline())) {
        return true;
    }
    note_stalled(name);
    return false;
}

void harness::note_stalled(const char* name) {
    SORVIK_LOG_ERROR(
        "harness: {} thread did not finish within {} ms: its objects and every object it may call are "
        "left in place",
        name, thread_wait_bound().count());
    stalled_.emplace_back(name);
}

bool harness::feeder_stalled() const {
    return std::find(stalled_.begin(), stalled_.end(), std::string("poller")) != stalled_.end() ||
           std::find(stalled_.begin(), stalled_.end(), std::string("test")) != stalled_.end();
}

bool harness::window_in_use() const {
    for (const auto& name : stalled_) {
        if (name == "poller" || name == "math" || name == "test") {
            return true;
        }
    }
    return false;
}

void harness::on_about_to_quit() {
    if (shut_down_) {
        return;
    }
    shut_down_ = true;
    // From a stop signal, the deadline runs since the signal came.
    core::shutdown::begin_stop();
    stop_request::take_up();
    SORVIK_LOG_INFO("on about to quit: started");
    emit stop();
    stop_memory_upkeep();
    stop_test_source_at_quit();
    stop_data_sources();
    close_main_window();
    wait_for_image_saves();
    stop_settings_writer();
    report_stop();
}

void harness::stop_memory_upkeep() {
    if (upkeep_ == nullptr) {
        return;
    }
    // First: it waits for nothing, and a pass under way only has to end.
    core::shutdown::waiting_for waiting("memory upkeep");
    if (!upkeep_->stop(std::chrono::milliseconds(left_ms(core::shutdown::deadline())))) {
        note_stalled("memory upkeep");
    }
}

void harness::stop_test_source_at_quit() {
    stop_test_poller();
    // A test source that did not stop while the program ran may have finished since.
    if (!stalled_test_threads_.empty() &&
        std::all_of(stalled_test_threads_.begin(), stalled_test_threads_.end(),
                    [](const std::unique_ptr<QThread>& thread) { return thread->wait(QDeadlineTimer(0)); })) {
        SORVIK_LOG_INFO("on about to quit: the test thread that did not stop earlier has finished since");
        stalled_.erase(std::remove(stalled_.begin(), stalled_.end(), std::string("test")), stalled_.end());
        stalled_test_threads_.clear();
    }
}

void harness::stop_data_sources() {
    // The data sources first, so that nothing feeds the window any more.
    SORVIK_LOG_INFO("on about to quit: stopping poller and math threads");
    finish_thread(poller_thread_, "poller");
    if (feeder_stalled()) {
        // The poller or the test source calls the math processor directly:
        // its thread goes on, and the processor with it (it only feeds the
        // window, which stays too).
        SORVIK_LOG_ERROR(
            "on about to quit: the math thread goes on: a thread that calls the math processor did not "
            "finish");
    } else {
        finish_thread(math_thread_, "math");
    }
    if (never_started(poller_thread_)) {
        delete poller_handle_.poller;
    }
    if (never_started(math_thread_) && !feeder_stalled()) {
        delete math_processor_;
        math_processor_ = nullptr;
    }
}

void harness::close_main_window() {
    // The logging tab stops and flushes its log, and the panels store their
    // last preferences on the way out. The poller, the math processor and a
    // test source call into its panels directly: while one of their threads
    // still runs, the window stays.
    if (window_in_use()) {
        SORVIK_LOG_ERROR("on about to quit: the main window stays: a thread that calls into it did not finish");
        // Its log still ends: the lines written so far reach the file before
        // the program ends at once (the log's own threads are not the stalled ones).
        if (dashboard_ != nullptr) {
            dashboard_->logging()->end_log_at_exit();
        }
        return;
    }
    SORVIK_LOG_INFO("on about to quit: closing the main window");
    if (failure_box_ != nullptr) {
        failure_box_->disconnect(this);
    }
    if (dashboard_ != nullptr && dashboard_->isVisible()) {
        // A stop signal ends the event loop without closing the window:
        // close it as quitting would (it stores a pending geometry).
        dashboard_->close();
    }
    delete dashboard_;
    dashboard_ = nullptr;
    failure_box_ = nullptr;
}

void harness::wait_for_image_saves() {
    // Graph images still being saved: the application object would wait for
    // them without a bound on its way out.
    core::shutdown::waiting_for waiting("image save");
    if (!QThreadPool::globalInstance()->waitForDone(left_ms(core::shutdown::deadline()))) {
        SORVIK_LOG_ERROR("harness: image save thread did not finish within {} ms: it is left in place",
                         thread_wait_bound().count());
        stalled_.emplace_back("image save");
    }
}

void harness::stop_settings_writer() {
    // The settings writer writes everything still pending, with a bound. The
    // stop waits for it from the line that says so on: a second signal that
    // comes after that line names this thread.
    core::shutdown::waiting_for waiting("settings");
    SORVIK_LOG_INFO("on about to quit: stopping settings writer");
    bool writer_stopped = true;
    if (settings_thread_ != nullptr && settings_thread_->isRunning() && settings_writer_ != nullptr) {
        auto done = std::make_shared<QSemaphore>(0);
        core::settings_writer* writer = settings_writer_;
        QMetaObject::invokeMethod(
            writer,
            [writer, done] {
                writer->stop();
                done->release();
            },
            Qt::QueuedConnection);
        if (!done->tryAcquire(1, left_ms(core::shutdown::deadline()))) {
            SORVIK_LOG_ERROR(
                "harness: settings thread did not stop its writer within {} ms: the writer is left in "
                "place",
                thread_wait_bound().count());
            stalled_.emplace_back("settings");
            writer_stopped = false;
        }
    } else if (settings_writer_ != nullptr && (settings_thread_ == nullptr || !settings_thread_->isRunning())) {
        settings_writer_->stop();
    }
    if (!writer_stopped) {
        // Its writer is still busy: asking the thread to finish changes nothing.
        settings_thread_->quit();
        return;
    }
    finish_thread(settings_thread_, "settings");
    if (never_started(settings_thread_)) {
        delete settings_writer_;
        settings_writer_ = nullptr;
    }
}

void harness::report_stop() {
    // Waits of the window's own (its log, a conversion) that ran out of time.
    for (auto& name : core::shutdown::take_stalled()) {
        stalled_.push_back(std::move(name));
    }
    if (stalled()) {
        SORVIK_LOG_ERROR("on about to quit: finished without the {} thread(s), which did not stop", joined(stalled_));
    } else {
        SORVIK_LOG_INFO("on about to quit: gracefully finished");
    }
}

void harness::on_poller_start_failed(QString reason) {
    SORVIK_LOG_ERROR("harness: poller failed to start: {}", reason.toStdString());
    start_failed_ = true;
    if (dashboard_ == nullptr) {
        QCoreApplication::quit();
        return;
    }
    // Window-modal and non-blocking: the event loop keeps running (so an OS
    // signal still ends the program) and closing the box quits.
    failure_box_ = new QMessageBox(dashboard_);
    failure_box_->setAttribute(Qt::WA_DeleteOnClose);
    failure_box_->setObjectName(QStringLiteral("start_failed_box"));
    failure_box_->setIcon(QMessageBox::Critical);
    failure_box_->setWindowTitle(tr("Start failed"));
    // Say why: the user has to mend the cause before a restart can help.
    failure_box_->setText(tr("sorvik-view failed to start: %1").arg(reason));
    failure_box_->setInformativeText(
        tr("Mend the cause and restart it. See the log file for details:\n%1").arg(log_place()));
    failure_box_->addButton(tr("Exit"), QMessageBox::AcceptRole);
    failure_box_->setModal(true);
    connect(failure_box_, &QMessageBox::finished, this, [] { QCoreApplication::quit(); });
    failure_box_->open();
}

QString harness::log_place() const {
    return log_path_.empty() ? tr("(none: the log goes to the console alone)")
                             : QDir::toNativeSeparators(core::path_text(log_path_));
}

void harness::on_service_answer_unexpected(QString message) {
    if (dashboard_ == nullptr) {
        return;
    }
    if (unexpected_box_.isNull()) {
        // Non-blocking, like the start failure box; the program goes on waiting
        // for the server information.
        unexpected_box_ = new QMessageBox(dashboard_);
        unexpected_box_->setAttribute(Qt::WA_DeleteOnClose);
        unexpected_box_->setObjectName(QStringLiteral("service_unexpected_box"));
        unexpected_box_->setWindowTitle(tr("Unexpected answer"));
        unexpected_box_->addButton(tr("Close"), QMessageBox::RejectRole);
        unexpected_box_->setModal(false);
        // The information may still come (the service sends it on its next
        // answer, or after a reconnection): the box then says so instead of
        // still waiting for it.
        QMessageBox* box = unexpected_box_;
        connect(app_config_, &core::app_config::server_info_changed, box, [this, box] {
            if (app_config_->server_info().isEmpty()) {
                return;
            }
            box->setIcon(QMessageBox::Information);
            box->setText(
                tr("The sensor service first answered with something unexpected instead of its server "
                   "information, then sent that information: sensors are shown."));
        });
    }
    unexpected_box_->setIcon(QMessageBox::Warning);
    unexpected_box_->setText(
        tr("The sensor service answered with something unexpected instead of its server information. "
           "No sensors are shown until it sends that information."));
    // The box quotes a short part; the log has up to 4 KiB of it.
    const std::string excerpt = sorvik::common::string::clip(message.toStdString(), 200);
    unexpected_box_->setInformativeText(tr("It sent: %1\n\nSee the log file for details:\n%2")
                                            .arg(QString::fromStdString(excerpt), log_place()));
    unexpected_box_->show();
    unexpected_box_->raise();
}

void harness::start_test_poller(core::test_config config) {
    // A test source already running is stopped first: deleting its running
    // thread object would end the program.
    if (test_thread_) {
        stop_test_poller();
    }
    test_thread_ = std::make_unique<QThread>();
    test_thread_->setObjectName(QStringLiteral("test"));
    test_poller_ = new core::test_device_poller(config);
    test_poller_->moveToThread(test_thread_.get());
    connect(test_thread_.get(), &QThread::finished, test_poller_, &QObject::deleteLater);
    connect(test_thread_.get(), &QThread::started, test_poller_, &core::test_device_poller::start);
    if (dashboard_ != nullptr) {
        dashboard_->connect_test_poller(test_poller_);
    }
    if (math_processor_ != nullptr) {
        connect(test_poller_, &core::test_device_poller::channels_updated, math_processor_,
                &core::math_processor::on_channels_updated, Qt::DirectConnection);
    }
    test_thread_->start(QThread::InheritPriority);
}

void harness::stop_test_poller() {
    if (!test_thread_) {
        return;
    }
    core::test_device_poller* poller = test_poller_;
    core::shutdown::waiting_for waiting("test");
    // Both waits share one deadline: the stop's, or one bound while running.
    const QDeadlineTimer deadline = core::shutdown::deadline();
    bool stopped = true;
    if (poller != nullptr && test_thread_->isRunning()) {
        auto done = std::make_shared<QSemaphore>(0);
        QMetaObject::invokeMethod(
            poller,
            [poller, done] {
                poller->stop();
                done->release();
            },
            Qt::QueuedConnection);
        stopped = done->tryAcquire(1, left_ms(deadline));
    }
    test_thread_->quit();
    if (!stopped || !test_thread_->wait(deadline)) {
        // The source may still call the window and the math processor: nothing
        // of it is touched, and shut-down leaves the window in place.
        note_stalled("test");
        stalled_test_threads_.push_back(std::move(test_thread_));
        test_poller_ = nullptr;
        return;
    }
    if (poller != nullptr) {
        if (math_processor_ != nullptr) {
            disconnect(poller, &core::test_device_poller::channels_updated, math_processor_,
                       &core::math_processor::on_channels_updated);
        }
        const QString serial = poller->serial;
        if (math_processor_ != nullptr) {
            // Math over the test channels sees them go, as for any device.
            core::math_processor* math = math_processor_;
            QMetaObject::invokeMethod(
                math, [math, serial] { math->on_device_removed(serial); }, Qt::QueuedConnection);
        }
        if (dashboard_ != nullptr) {
            dashboard_->disconnect_test_poller(poller);
            dashboard_->remove_test_device(serial);
        }
    }
    test_poller_ = nullptr;
    test_thread_.reset();
}

}  // namespace sorvik::view
