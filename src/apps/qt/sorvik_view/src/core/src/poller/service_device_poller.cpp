/*
 * Keeps a WebSocket session with the sensor service and turns its messages into signals and device
 * events. start() opens the socket, and each connection then waits for the server information
 * before events are passed to their handlers; replies to commands are taken at any time. Losing
 * the connection queues a removal for each known device and gateway, empties the state held for
 * them and schedules the next attempt. awaiting_server_info ties these steps together: connecting
 * and disconnecting set it, and accepted server information clears it.
 */
#include <sorvik/common/log.hpp>

#include "sorvik/view/core/service_device_poller.hpp"

#include "sorvik/common/string.hpp"

#include <algorithm>
#include <limits>

#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

namespace sorvik::view::core {

namespace {

std::string utf8(const QString& text) { return text.toStdString(); }

// Text from the peer as one log line quotes it: at most 4 KiB.
std::string quoted(const QString& text) { return sorvik::common::string::clip(text.toStdString()); }

}  // namespace

// Text that is not JSON gives an empty object here, so it ends as nullopt just like a missing,
// non-object or empty version. Within a version, a part that is absent or not a whole number
// counts as 0: {"version":{"major":2}} gives 2, 0, 0.
std::optional<service_version> parse_service_info(const QByteArray& body) {
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    const QJsonValue version = doc.object().value(QStringLiteral("version"));
    if (!doc.isObject() || !version.isObject() || version.toObject().isEmpty()) {
        return std::nullopt;
    }
    const QJsonObject v = version.toObject();
    return service_version{v.value(QStringLiteral("major")).toInt(0), v.value(QStringLiteral("minor")).toInt(0),
                           v.value(QStringLiteral("patch")).toInt(0)};
}

// The features may be absent, but if the key is there it must hold an object; a JSON null is not
// the same as absent and is refused.
bool is_server_info(const QJsonObject& object) {
    const QJsonValue features = object.value(QLatin1String("features"));
    return object.value(QLatin1String("config")).isObject() && object.value(QLatin1String("info")).isObject() &&
           (features.isUndefined() || features.isObject());
}

// Only stores the settings. The socket is made in start(), as a child of this object, so start()
// has to run on the thread this object lives in.
service_device_poller::service_device_poller(QString url_, std::int64_t repeat_interval_, std::int64_t stale_threshold_,
                                             std::int64_t reconnect_delay_, QObject* parent)
    : device_poller(QStringLiteral("service_device_poller"), QStringLiteral("service_devices_poller"), repeat_interval_,
                    stale_threshold_, parent),
      url(std::move(url_)),
      reconnect_delay(reconnect_delay_) {}

service_device_poller::~service_device_poller() = default;

void service_device_poller::start() {
    if (socket != nullptr) {
        SORVIK_LOG_WARNING("service_device_poller: already started");
        return;
    }
    socket = new QWebSocket(QString(), QWebSocketProtocol::Version13, this);
    // The socket's own bounds are about 2 GiB, all of it held in memory.
    socket->setMaxAllowedIncomingFrameSize(max_message_bytes);
    // The frame limit alone would not do: a message can be split over many frames, and this one
    // bounds their sum.
    socket->setMaxAllowedIncomingMessageSize(max_message_bytes);
    connect(socket, &QWebSocket::connected, this, &service_device_poller::on_connected);
    connect(socket, &QWebSocket::disconnected, this, &service_device_poller::on_disconnected);
    connect(socket, &QWebSocket::textMessageReceived, this, &service_device_poller::on_text_message_received);
    // The signals are connected before the socket is opened, so no outcome of the first attempt is
    // missed.
    start_repeat_timer();
    socket->open(QUrl(url, QUrl::TolerantMode));
}

void service_device_poller::on_connected() {
    awaiting_server_info = true;
    const QUrl parsed(url, QUrl::TolerantMode);
    SORVIK_LOG_INFO("service_device_poller WS connected to {}:{}", utf8(parsed.host(QUrl::FullyDecoded)),
                    parsed.port());
}

void service_device_poller::on_disconnected() {
    // The close code still tells why the connection ended, so an oversized message gets its own
    // warning before the general one.
    if (socket != nullptr && socket->closeCode() == QWebSocketProtocol::CloseCodeTooMuchData) {
        SORVIK_LOG_WARNING(
            "service_device_poller: the service sent a message longer than {} bytes ({}): connection "
            "closed",
            max_message_bytes, quoted(socket->closeReason()));
    }
    SORVIK_LOG_WARNING("service_device_poller WS disconnected");
    last_update.clear();
    announced_at.clear();
    stale_ids.clear();
    paces.clear();
    // The removals are built from the keys of both maps, so this has to come before the maps are
    // cleared. They are queued in events, not signalled from here.
    for (auto it = gateways.cbegin(); it != gateways.cend(); ++it) {
        poller_event event;
        event.kind = event_kind::gateway_removed;
        event.serial = it.key();
        events.append(event);
    }
    for (auto it = devices.begin(); it != devices.end(); ++it) {
        it->present = false;
        poller_event event;
        event.kind = event_kind::device_removed;
        event.serial = it.key();
        events.append(event);
    }
    devices.clear();
    gateways.clear();
    // Emitted once the maps are empty, so a directly connected slot finds no devices of the lost
    // session.
    Q_EMIT server_disconnected();
    awaiting_server_info = true;

    // The timer takes an int of milliseconds: a negative delay becomes 0, and one of 3,000,000,000
    // is cut to 2,147,483,647 (about 24.8 days) instead of wrapping.
    const auto delay = static_cast<int>(std::clamp<std::int64_t>(reconnect_delay, 0, std::numeric_limits<int>::max()));
    // With this object as the context, Qt drops the call if the poller is destroyed before the
    // delay is over. The same socket is opened again, so its limits and connections stay in force.
    QTimer::singleShot(delay, this, [this] {
        if (socket != nullptr) {
            socket->open(QUrl(url, QUrl::TolerantMode));
        }
    });
}

void service_device_poller::on_text_message_received(QString message) {
    const QJsonObject object = QJsonDocument::fromJson(message.toUtf8()).object();
    // Unparsable text, a JSON array and a bare {} all end up as an empty object and are dropped
    // here.
    if (object.isEmpty()) {
        SORVIK_LOG_WARNING("service_device_poller: invalid JSON received");
        return;
    }
    SORVIK_LOG_TRACE("service_device_poller: message received: {}", quoted(message));

    // Replies to commands are sorted out before the wait for the server information, so one that
    // arrives early is still reported and does not end that wait.
    if (object.contains(QLatin1String("success"))) {
        const QString command = object.value(QLatin1String("command")).toString();
        // A success value that is not a boolean counts as a failure.
        if (object.value(QLatin1String("success")).toBool(false)) {
            Q_EMIT command_succeeded(command);
            return;
        }
        const QJsonValue reason_value = object.value(QLatin1String("message"));
        const QString reason = reason_value.isString() ? reason_value.toString() : tr("Command failed");
        SORVIK_LOG_WARNING("service_device_poller: command error: {}", quoted(reason));
        Q_EMIT command_failed(reason);
        return;
    }
    // An error about the command envelope has a message but neither success nor type. An event
    // that happens to carry a message also has a type, and so goes on to the handling below.
    if (object.contains(QLatin1String("message")) && !object.contains(QLatin1String("type"))) {
        const QString text = object.value(QLatin1String("message")).toString();
        SORVIK_LOG_WARNING("service_device_poller: command envelope error: {}", quoted(text));
        Q_EMIT command_failed(text);
        return;
    }
    if (awaiting_server_info) {
        // An event that overtook the server information is not taken for it.
        if (object.contains(QLatin1String("type"))) {
            SORVIK_LOG_WARNING("service_device_poller: message of type '{}' before the server info, ignored",
                               quoted(object.value(QLatin1String("type")).toString()));
            return;
        }
        // Anything else taken for it would leave the session without one, with its
        // events dropped and nothing on screen: say so and go on waiting for it.
        if (!is_server_info(object)) {
            const std::string text =
                sorvik::common::string::clip(QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString());
            SORVIK_LOG_WARNING(
                "service_device_poller: first message is not the server info (no \"config\" and "
                "\"info\" objects), ignored: {}",
                text);
            Q_EMIT server_info_unexpected(QString::fromStdString(text));
            return;
        }
        // Cleared before the handler emits server_connected, so the session already counts as open
        // for slots that run at once.
        awaiting_server_info = false;
        handle_server_info(object);
        return;
    }
    const QString type = object.value(QLatin1String("type")).toString();
    if (type == QLatin1String("add_event")) {
        on_add_event(object);
    } else if (type == QLatin1String("update_value")) {
        on_update_value(object);
    } else if (type == QLatin1String("remove_event")) {
        on_remove_event(object);
    } else {
        SORVIK_LOG_WARNING("service_device_poller: unknown message type '{}'", quoted(type));
    }
}

void service_device_poller::handle_server_info(const QJsonObject& object) {
    SORVIK_LOG_INFO("service_device_poller: received server info message {}",
                    sorvik::common::string::clip(QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString()));
    // The intervals are learned before server_connected goes out, so slots reacting to it run with
    // them already taken in.
    learn_source_intervals(object.value(QLatin1String("config")).toObject());
    Q_EMIT server_connected(object.value(QLatin1String("config")).toObject(),
                            object.value(QLatin1String("info")).toObject(),
                            object.value(QLatin1String("features")).toObject());
}

// A command counts as sent once it is handed to the socket; its outcome comes later, as a reply in
// on_text_message_received().
void service_device_poller::send_command(QString json) {
    if (socket == nullptr || socket->state() != QAbstractSocket::ConnectedState) {
        SORVIK_LOG_WARNING("service_device_poller: send_command called but WS is not connected");
        // The panels wait for an outcome: tell them the command went nowhere.
        Q_EMIT command_failed(tr("Not connected to the sensor service: the command was not sent."));
        return;
    }
    socket->sendTextMessage(json);

    // The text has already gone out as given. It is parsed only to note which channels a
    // calibration command touches; text that does not parse notes nothing. The ids are noted on
    // sending, without waiting for the reply, in the form serial, colon, channel key: "A1" and
    // "temp" give "A1:temp".
    const QJsonObject document = QJsonDocument::fromJson(json.toUtf8()).object();
    const QString command = document.value(QLatin1String("command")).toString();
    const QJsonObject payload = document.value(QLatin1String("payload")).toObject();
    const QString serial = payload.value(QLatin1String("serial")).toString();
    if (command == QLatin1String("set_user_calibration")) {
        const QString channel = payload.value(QLatin1String("channel")).toString();
        if (!serial.isEmpty() && !channel.isEmpty()) {
            calibration_refresh_ids.insert(serial + QLatin1Char(':') + channel);
        }
    } else if (command == QLatin1String("clear_all_user_calibration")) {
        // This command names no channels, so they are taken from the device as known now; for an
        // unknown serial nothing is noted.
        const auto it = devices.constFind(serial);
        if (!serial.isEmpty() && it != devices.cend()) {
            for (const QString& key : it->channel_keys) {
                calibration_refresh_ids.insert(serial + QLatin1Char(':') + key);
            }
        }
    }
}

}  // namespace sorvik::view::core
