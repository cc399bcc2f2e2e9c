#pragma once
// Data source of service mode: one WebSocket to the local service, whose event documents
// feed the shared poller state; commands are forwarded unchanged.

#include <cstdint>
#include <optional>

#include <QByteArray>
#include <QString>

#include "sorvik/view/core/device_poller.hpp"

class QWebSocket;

namespace sorvik::view::core {

// The version a service announces on its HTTP information page
// ({"version": {"major": 3, "minor": 8, "patch": 1}, ...}): nothing when the
// body is not such a document (a number that is not an integer reads as 0).
struct service_version {
    int major = 0;
    int minor = 0;
    int patch = 0;
};
std::optional<service_version> parse_service_info(const QByteArray& body);

// Whether a message is the server information the service sends first on the
// WebSocket: "config" and "info" are objects, and so is "features" when present.
bool is_server_info(const QJsonObject& object);

class service_device_poller : public device_poller {
    Q_OBJECT

public:
    service_device_poller(QString url, std::int64_t repeat_interval, std::int64_t stale_threshold,
                          std::int64_t reconnect_delay, QObject* parent = nullptr);
    ~service_device_poller() override;

    // The largest message taken from the service (its largest, the server
    // information, is a few kilobytes): a frame or message that says it is
    // longer closes the connection, which is opened again after the delay.
    static constexpr qint64 max_message_bytes = 16 * 1024 * 1024;

    bool is_awaiting_server_info() const { return awaiting_server_info; }

Q_SIGNALS:
    // The service's first message was not its server information (as logged,
    // quoted in part): the poller goes on waiting for it, and no sensors can
    // be shown until it comes.
    void server_info_unexpected(QString message);

public Q_SLOTS:
    void start();
    void send_command(QString json);
    void on_connected();
    void on_disconnected();
    void on_text_message_received(QString message);

protected:
    QString url;
    std::int64_t reconnect_delay = 0;
    QWebSocket* socket = nullptr;
    bool awaiting_server_info = true;

private:
    void handle_server_info(const QJsonObject& object);
};

}  // namespace sorvik::view::core
