/*
 * Serves HTTP and WebSocket clients on one loopback port by looking at each request head before
 * anything is consumed. A TCP connection goes to inspect(), which either answers the HTTP request
 * itself and closes, or passes the untouched socket to the WebSocket server, whose finished
 * handshake leads to on_ws_connection(). From there the client is in the shared client list, gets
 * the scripted documents, and has its messages recorded and answered by on_command(). The setters
 * only change state that these handlers read later, so they affect coming connections, requests
 * and replies and not what was already sent.
 */
#include "test_service.hpp"

#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#ifndef SORVIK_TEST_SERVICE_FIXTURES
#define SORVIK_TEST_SERVICE_FIXTURES ""
#endif

namespace sorvik::view::testing {

namespace {

// Request heads larger than this are not ours: drop the connection.
constexpr qint64 max_head_bytes = 64 * 1024;

// The length is counted from the body's bytes, so the caller must pass encoded data. A status
// other than 200 and 404 gets the reason "Error": 503 starts with "HTTP/1.1 503 Error".
QByteArray http_response(int status, const QByteArray& body) {
    const QByteArray reason = status == 200 ? "OK" : status == 404 ? "Not Found" : "Error";
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + " " + reason + "\r\n";
    out += "Content-Type: application/json\r\n";
    out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    out += body;
    return out;
}

}  // namespace

// The WebSocket server never listens on a port of its own; its sockets come from inspect() through
// handleConnection(). Both servers are children of this object and go with it.
test_service::test_service(QObject* parent)
    : QObject(parent),
      tcp(new QTcpServer(this)),
      ws(new QWebSocketServer(QStringLiteral("sorvik test service"), QWebSocketServer::NonSecureMode, this)),
      server_info(default_server_info()) {
    connect(tcp, &QTcpServer::newConnection, this, &test_service::on_tcp_connection);
    connect(ws, &QWebSocketServer::newConnection, this, &test_service::on_ws_connection);
}

test_service::~test_service() {
    for (QWebSocket* client : clients) {
        // Must come before abort(), which can emit disconnected at once: the handler from
        // on_ws_connection() would then remove the client from the list this loop is walking and
        // emit a signal from an object being destroyed.
        client->disconnect(this);
        client->abort();
    }
}

QString test_service::fixture_folder() { return QString::fromUtf8(SORVIK_TEST_SERVICE_FIXTURES); }

QList<QJsonObject> test_service::load_fixture(const QString& name_or_path) {
    QString path = name_or_path;
    // A relative name that exists in the working directory wins over the fixture folder. An
    // absolute path is taken as it is, and if it is missing the open below fails and gives an
    // empty list.
    if (!QFileInfo(path).isAbsolute() && !QFileInfo::exists(path)) {
        path = fixture_folder() + QLatin1Char('/') + name_or_path;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    // Invalid JSON gives a null document, which is neither object nor array, so the result stays
    // empty. Array elements that are not objects are skipped: [{"a":1}, 5] gives one document.
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    QList<QJsonObject> out;
    if (document.isObject()) {
        out.append(document.object());
    } else if (document.isArray()) {
        for (const QJsonValue& value : document.array()) {
            if (value.isObject()) {
                out.append(value.toObject());
            }
        }
    }
    return out;
}

// The version in here is fixed and is sent over the WebSocket. set_version() changes only the HTTP
// answer, so a test that needs both to agree must also call set_server_info().
QJsonObject test_service::default_server_info() {
    const QJsonObject config{
        {"service", QJsonObject{{"units", QJsonObject{{"default", QJsonObject{{"sea_level_pressure", 101325}}}}},
                                {"usb", QJsonObject{{"client_polling_interval", 1000}}}}}};
    const QJsonObject info{{"name", "sorvik test service"},
                           {"version", QJsonObject{{"major", 3}, {"minor", 8}, {"patch", 0}}}};
    const QJsonObject features{{"usb", true}, {"vareknet", false}, {"sim", true}};
    return QJsonObject{{"config", config}, {"info", info}, {"features", features}};
}

bool test_service::listen(quint16 port) { return tcp->listen(QHostAddress::LocalHost, port); }

// Gives the port really bound, also after listen(0). Before a successful listen() it is 0, so the
// two addresses below are of use only afterwards.
quint16 test_service::port() const { return tcp->serverPort(); }

QString test_service::ws_url() const {
    return QStringLiteral("ws://127.0.0.1:%1%2").arg(port()).arg(QLatin1String(ws_path));
}

QString test_service::info_url() const {
    return QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(QLatin1String(info_path));
}

void test_service::set_version(int major, int minor, int patch) {
    version_major = major;
    version_minor = minor;
    version_patch = patch;
    // Drops an answer set earlier with set_info_response(), so whichever of the two was called
    // last decides. Status 0 is the mark for building the body from the version.
    info_status = 0;
}

void test_service::set_info_response(int status, const QByteArray& body) {
    info_status = status;
    info_body = body;
}

void test_service::set_silent(bool on) { silent = on; }
void test_service::set_refuse(bool on) { refuse = on; }
void test_service::set_server_info(const QJsonObject& info) { server_info = info; }
void test_service::set_send_server_info(bool on) { send_info = on; }
void test_service::set_greeting(const QList<QJsonObject>& documents) { greeting = documents; }

void test_service::set_reply(bool enabled, bool success, const QString& message) {
    reply_enabled = enabled;
    reply_success = success;
    reply_message = message;
}

void test_service::set_periodic(const QList<QJsonObject>& documents, int interval_ms) {
    periodic = documents;
    // A new list starts from its first document. The timer is made once and reused; starting it
    // while it runs restarts the interval, and an empty list or an interval of 0 or less stops it.
    periodic_index = 0;
    if (periodic_timer == nullptr) {
        periodic_timer = new QTimer(this);
        connect(periodic_timer, &QTimer::timeout, this, &test_service::on_periodic);
    }
    if (interval_ms > 0 && !periodic.isEmpty()) {
        periodic_timer->start(interval_ms);
    } else {
        periodic_timer->stop();
    }
}

void test_service::send_json(const QJsonObject& document) {
    send_text(QString::fromUtf8(QJsonDocument(document).toJson(QJsonDocument::Compact)));
}

// Does not look at the silent flag: what a test sends explicitly goes out even then.
void test_service::send_text(const QString& text) {
    for (QWebSocket* client : clients) {
        client->sendTextMessage(text);
    }
}

void test_service::close_clients() {
    // Iterates over a copy because a client that disconnects is removed from the member list by
    // its handler, possibly while this loop runs.
    const QList<QWebSocket*> open = clients;
    for (QWebSocket* client : open) {
        client->close(QWebSocketProtocol::CloseCodeGoingAway, QStringLiteral("closed by the test service"));
    }
}

int test_service::client_count() const { return static_cast<int>(clients.size()); }

void test_service::on_tcp_connection() {
    // One newConnection signal can stand for several waiting sockets, so all of them are taken.
    while (QTcpSocket* socket = tcp->nextPendingConnection()) {
        // The connection is accepted first and then reset, so the peer sees it drop. Connections
        // that already exist are not touched.
        if (refuse) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { inspect(socket); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // Bytes that arrived before readyRead was connected may bring no further signal, and the
        // request would then wait for ever.
        if (socket->bytesAvailable() > 0) {
            inspect(socket);
        }
    }
}

void test_service::inspect(QTcpSocket* socket) {
    // Look at the request head without taking it: a WebSocket upgrade is handed over whole.
    const QByteArray head = socket->peek(max_head_bytes);
    const qsizetype end = head.indexOf("\r\n\r\n");
    // The head is not complete yet: the bytes stay in the socket and the next readyRead looks
    // again from the start. A head that fills all 65536 bytes without its blank line is given up.
    if (end < 0) {
        if (head.size() >= max_head_bytes) {
            socket->abort();
        }
        return;
    }
    // "GET /path HTTP/1.1" splits into method, path and protocol. value() gives an empty array for
    // a missing part, so a malformed line ends in the 404 answer.
    const QList<QByteArray> request = head.left(head.indexOf("\r\n")).split(' ');
    const QByteArray method = request.value(0);
    const QByteArray path = request.value(1);
    const bool upgrade = head.toLower().contains("upgrade: websocket");

    if (method == "GET" && upgrade && path == ws_path) {
        // The WebSocket server takes the socket over, so both hooks have to go. The first call
        // removes only connections to this object; the deleteLater one has the socket itself as
        // receiver and needs its own disconnect.
        socket->disconnect(this);
        disconnect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        ws->handleConnection(socket);
        return;
    }
    // No second look at this socket, so each connection gets one answer. The deleteLater
    // connection stays and frees it once it has closed.
    socket->disconnect(this);
    // The 4 is the length of the blank line's "\r\n\r\n" that ends the head.
    socket->read(end + 4);
    if (method == "GET" && path == info_path) {
        ++info_requests;
        Q_EMIT info_requested();
        if (info_status != 0) {
            socket->write(http_response(info_status, info_body));
        } else {
            const QJsonObject body{
                {"name", "sorvik test service"},
                {"version", QJsonObject{{"major", version_major}, {"minor", version_minor}, {"patch", version_patch}}}};
            socket->write(http_response(200, QJsonDocument(body).toJson(QJsonDocument::Compact)));
        }
    } else {
        socket->write(http_response(404, QByteArray("{}")));
    }
    // Closes only after the pending answer has been written, where abort() would discard it.
    socket->disconnectFromHost();
}

void test_service::on_ws_connection() {
    while (QWebSocket* client = ws->nextPendingConnection()) {
        // The socket is handed out as a child of the WebSocket server; from here this object owns
        // it.
        client->setParent(this);
        ++connections;
        clients.append(client);
        connect(client, &QWebSocket::textMessageReceived, this,
                [this, client](const QString& text) { on_command(client, text); });
        connect(client, &QWebSocket::disconnected, this, [this, client] {
            clients.removeAll(client);
            client->deleteLater();
            Q_EMIT client_disconnected();
        });
        // Emitted once the client is counted and listed, but before the greeting, so anything a
        // directly connected slot sends arrives ahead of the server info.
        Q_EMIT client_connected();
        if (silent) {
            continue;
        }
        if (send_info) {
            client->sendTextMessage(QString::fromUtf8(QJsonDocument(server_info).toJson(QJsonDocument::Compact)));
        }
        for (const QJsonObject& document : greeting) {
            client->sendTextMessage(QString::fromUtf8(QJsonDocument(document).toJson(QJsonDocument::Compact)));
        }
    }
}

// Commands are recorded even when replies are off. The silent flag does not stop the reply, which
// goes only to the client that asked, for example {"command":"set_zam_asc","success":true}.
void test_service::on_command(QWebSocket* client, const QString& text) {
    commands.append(text);
    Q_EMIT command_received(text);
    if (!reply_enabled) {
        return;
    }
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    QJsonObject reply;
    if (!document.isObject()) {
        reply = QJsonObject{{"message", "invalid command envelope"}};
    } else {
        reply = QJsonObject{{"command", document.object().value("command").toString()}, {"success", reply_success}};
        if (!reply_message.isEmpty()) {
            reply.insert("message", reply_message);
        }
    }
    client->sendTextMessage(QString::fromUtf8(QJsonDocument(reply).toJson(QJsonDocument::Compact)));
}

void test_service::on_periodic() {
    if (periodic.isEmpty() || silent) {
        return;
    }
    // Walks the list in a circle: with three documents the index 0, 1, 2, 3 picks 0, 1, 2, 0.
    // While silent the function returns earlier, so the position stands still.
    send_json(periodic.at(periodic_index % periodic.size()));
    ++periodic_index;
}

}  // namespace sorvik::view::testing
