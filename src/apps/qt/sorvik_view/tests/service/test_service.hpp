#pragma once
// A small loopback stand-in for the local sensor service, for tests and manual runs.
//
// One TCP port on 127.0.0.1 serves both the HTTP service-info request and the WebSocket
// of the event stream. On every WebSocket connection it sends a scripted server-info
// object and then its greeting documents (event documents from fixture files), records
// every command it receives and answers each with a success or failure reply. It can
// send invalid JSON, close the connection, refuse connections or stay silent.

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

class QTcpServer;
class QTcpSocket;
class QTimer;
class QWebSocket;
class QWebSocketServer;

namespace sorvik::view::testing {

class test_service : public QObject {
    Q_OBJECT

public:
    static constexpr const char* ws_path = "/3.8.0/ws/exhaustive";
    static constexpr const char* info_path = "/sorvik-service-info";

    explicit test_service(QObject* parent = nullptr);
    ~test_service() override;

    // Folder of the fixture files shipped with this library.
    static QString fixture_folder();
    // Documents of a fixture file (a JSON array of objects, or one object); a bare name
    // is looked up in fixture_folder(). Empty on any error.
    static QList<QJsonObject> load_fixture(const QString& name_or_path);
    // The default server-info object.
    static QJsonObject default_server_info();

    // Listens on 127.0.0.1; port 0 picks a free one.
    bool listen(quint16 port = 0);
    quint16 port() const;
    QString ws_url() const;
    QString info_url() const;

    // HTTP service-info answer.
    void set_version(int major, int minor, int patch);
    void set_info_response(int status, const QByteArray& body);  // overrides the version body
    // WebSocket behaviour.
    void set_silent(bool on);  // accept, but send nothing unasked
    void set_refuse(bool on);  // drop every new TCP connection at once
    void set_server_info(const QJsonObject& info);
    void set_send_server_info(bool on);
    void set_greeting(const QList<QJsonObject>& documents);
    void set_reply(bool enabled, bool success = true, const QString& message = QString());
    // Sends greeting-like update documents to every client at this interval (0 stops).
    void set_periodic(const QList<QJsonObject>& documents, int interval_ms);

    // Actions on every connected client.
    void send_json(const QJsonObject& document);
    void send_text(const QString& text);
    void close_clients();

    int client_count() const;
    int connection_count() const { return connections; }
    int info_request_count() const { return info_requests; }
    QStringList received_commands() const { return commands; }

Q_SIGNALS:
    void client_connected();
    void client_disconnected();
    void command_received(QString text);
    void info_requested();

private:
    void on_tcp_connection();
    void inspect(QTcpSocket* socket);
    void on_ws_connection();
    void on_command(QWebSocket* client, const QString& text);
    void on_periodic();

    QTcpServer* tcp = nullptr;
    QWebSocketServer* ws = nullptr;
    QList<QWebSocket*> clients;
    QTimer* periodic_timer = nullptr;

    int version_major = 3;
    int version_minor = 8;
    int version_patch = 0;
    int info_status = 0;  // 0: answer with the version body
    QByteArray info_body;
    bool silent = false;
    bool refuse = false;
    bool send_info = true;
    QJsonObject server_info;
    QList<QJsonObject> greeting;
    bool reply_enabled = true;
    bool reply_success = true;
    QString reply_message;
    QList<QJsonObject> periodic;
    int periodic_index = 0;

    int connections = 0;
    int info_requests = 0;
    QStringList commands;
};

}  // namespace sorvik::view::testing
