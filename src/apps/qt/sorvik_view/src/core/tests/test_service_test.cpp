// The loopback test service itself: the service-info answer and its WebSocket modes,
// as the start-up probe of the shell will meet them.

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QTimer>
#include <QWebSocket>

#include "test_app.hpp"
#include "test_service.hpp"

using sorvik::view::core::testing::ensure_app;
using sorvik::view::core::testing::wait_until;
using sorvik::view::testing::test_service;

namespace {

// A status of 0 means that no HTTP status came back, for example when the connection failed.
struct http_result {
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    int status = 0;
    QByteArray body;
};

http_result get(const QString& url) {
    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy::NoProxy);  // loopback only, never through a proxy
    QNetworkReply* reply = manager.get(QNetworkRequest(QUrl(url)));
    // The reply can only finish while events are processed, so this must wait by running the event
    // loop and not by blocking. A failed wait is reported, and the result is then built from
    // whatever the reply holds.
    EXPECT_TRUE(wait_until([&] { return reply->isFinished(); }));
    http_result result{reply->error(), reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                       reply->readAll()};
    reply->deleteLater();
    return result;
}

}  // namespace

TEST(test_service, answers_the_service_info_request) {
    ensure_app();
    test_service service;
    ASSERT_TRUE(service.listen());
    // The address holds the port, so it is asked for only after listen() has succeeded.
    EXPECT_EQ(service.info_url(), QStringLiteral("http://127.0.0.1:%1/sorvik-service-info").arg(service.port()));

    http_result r = get(service.info_url());
    EXPECT_EQ(r.error, QNetworkReply::NoError);
    const QJsonObject version = QJsonDocument::fromJson(r.body).object().value("version").toObject();
    EXPECT_EQ(version.value("major").toInt(), 3);
    EXPECT_EQ(version.value("minor").toInt(), 8);
    EXPECT_EQ(version.value("patch").toInt(), 0);

    // Answers can be changed while the service is running: the next request already sees the new
    // version.
    service.set_version(3, 7, 9);
    r = get(service.info_url());
    EXPECT_EQ(QJsonDocument::fromJson(r.body).object().value("version").toObject().value("minor").toInt(), 7);

    service.set_info_response(404, "{}");
    r = get(service.info_url());
    EXPECT_EQ(r.status, 404);
    service.set_info_response(200, "not json");
    r = get(service.info_url());
    EXPECT_EQ(r.body, "not json");

    r = get(QStringLiteral("http://127.0.0.1:%1/elsewhere").arg(service.port()));
    EXPECT_EQ(r.status, 404);
    // Four requests went to the info address; the one to /elsewhere got its 404 without being
    // counted.
    EXPECT_EQ(service.info_request_count(), 4);
}

TEST(test_service, websocket_modes) {
    ensure_app();
    test_service service;
    ASSERT_TRUE(service.listen());
    // Set before a socket opens, because the greeting goes out on connecting. The fixture's two
    // documents and the server info make the three messages awaited below.
    service.set_greeting(test_service::load_fixture("add.json"));
    ASSERT_EQ(test_service::load_fixture("add.json").size(), 2);

    // Normal: server info first, then the greeting documents.
    {
        QWebSocket socket;
        QStringList received;
        QObject::connect(&socket, &QWebSocket::textMessageReceived, [&](const QString& t) { received.append(t); });
        socket.open(QUrl(service.ws_url()));
        ASSERT_TRUE(wait_until([&] { return received.size() == 3; }));
        EXPECT_TRUE(QJsonDocument::fromJson(received[0].toUtf8()).object().contains("config"));
        EXPECT_EQ(QJsonDocument::fromJson(received[1].toUtf8()).object().value("type").toString(), "add_event");

        // Commands are recorded and answered; a failure reply when asked.
        received.clear();
        service.set_reply(true, false, QStringLiteral("refused"));
        socket.sendTextMessage(R"({"command":"set_zam_kz","payload":{}})");
        // Text that is not JSON is recorded and answered as well, so two replies are due; the
        // second carries no success field.
        socket.sendTextMessage("garbage");
        ASSERT_TRUE(wait_until([&] { return received.size() == 2; }));
        EXPECT_EQ(service.received_commands(), (QStringList{R"({"command":"set_zam_kz","payload":{}})", "garbage"}));
        const QJsonObject reply = QJsonDocument::fromJson(received[0].toUtf8()).object();
        EXPECT_EQ(reply.value("command").toString(), "set_zam_kz");
        // The default of true makes a reply without the field fail this check instead of passing
        // as a refusal.
        EXPECT_EQ(reply.value("success").toBool(true), false);
        EXPECT_EQ(reply.value("message").toString(), "refused");
        EXPECT_FALSE(QJsonDocument::fromJson(received[1].toUtf8()).object().contains("success"));

        // Closing from the service side.
        bool closed = false;
        // Connected before the service closes its clients, so the signal cannot be missed.
        QObject::connect(&socket, &QWebSocket::disconnected, [&] { closed = true; });
        service.close_clients();
        ASSERT_TRUE(wait_until([&] { return closed; }));
    }

    // Silent: the socket opens but nothing is sent.
    service.set_silent(true);
    {
        QWebSocket socket;
        int messages = 0;
        QObject::connect(&socket, &QWebSocket::textMessageReceived, [&] { ++messages; });
        socket.open(QUrl(service.ws_url()));
        ASSERT_TRUE(wait_until([&] { return socket.state() == QAbstractSocket::ConnectedState; }));
        // An open socket alone does not prove silence. The loop runs for another 100 ms so that a
        // message sent on connecting would have time to arrive and be counted.
        QEventLoop loop;
        QTimer::singleShot(100, &loop, &QEventLoop::quit);
        loop.exec();
        EXPECT_EQ(messages, 0);
    }

    // Refusing: the opening fails.
    service.set_refuse(true);
    {
        QWebSocket socket;
        // Set by whichever signal comes first, since a refused opening may show as an error or as
        // a disconnect.
        bool ended = false;
        QObject::connect(&socket, &QWebSocket::disconnected, [&] { ended = true; });
        // In QWebSocket, error names both a getter and a signal; qOverload picks the signal by its
        // argument type.
        QObject::connect(&socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), [&] { ended = true; });
        socket.open(QUrl(service.ws_url()));
        ASSERT_TRUE(wait_until([&] { return ended; }));
        EXPECT_NE(socket.state(), QAbstractSocket::ConnectedState);
    }
    // The normal and the silent socket count as connections; the refused one does not.
    EXPECT_EQ(service.connection_count(), 2);
}
