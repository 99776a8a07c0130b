/*
 * Serves prepared replies over HTTP on the local machine and records the paths and user agents it
 * was asked for. accept() gathers a connection's bytes up to the blank line, and answer() looks
 * the path up in `routes` and sends the reply whole, byte by byte or cut short. Everything runs
 * from signals and timers, so the event loop has to turn for a reply to go out.
 */
#include "tests/update/httpserver.h"

#include <QHostAddress>
#include <QTimer>

namespace tb::test {

namespace {
constexpr int kLaterPauseMs = 400;
}

HttpServer::HttpServer(QObject* parent) : QObject(parent)
{
    connect(&server, &QTcpServer::newConnection, this, &HttpServer::accept);
}

bool HttpServer::listen()
{
    // Without a port given the system picks a free one, so url() is of use only after this.
    return server.listen(QHostAddress::LocalHost);
}

QUrl HttpServer::url(const QString& path) const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(server.serverPort()).arg(path));
}

void HttpServer::accept()
{
    while (QTcpSocket* socket = server.nextPendingConnection()) {
        // Outlives this call together with the lambda, since a request head may arrive over
        // several readyRead signals.
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
            buffer->append(socket->readAll());
            const qsizetype end = buffer->indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const QByteArray head = buffer->left(end);
            buffer->clear();
            answer(socket, head);
        });
    }
}

void HttpServer::answer(QTcpSocket* socket, const QByteArray& head)
{
    const QList<QByteArray> lines = head.split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    const QString path = QString::fromLatin1(requestLine.value(1));
    requested.append(path);
    for (const QByteArray& line : lines) {
        if (line.toLower().startsWith("user-agent:"))
            userAgents.append(line.mid(line.indexOf(':') + 1).trimmed());
    }

    Route route;
    if (routes.contains(path))
        route = routes.value(path);
    else
        route = Route{404, "not found", {}, true, -1, -1, 0};

    QByteArray response = "HTTP/1.1 " + QByteArray::number(route.status) + " Test\r\n";
    for (const auto& header : route.headers)
        response += header.first + ": " + header.second + "\r\n";
    if (route.sendLength) {
        // An announced length of 0 or more replaces the real one: 500 for a body of 200 bytes
        // promises 300 that never come.
        const qint64 length =
            route.announcedLength >= 0 ? route.announcedLength : qint64(route.body.size());
        response += "Content-Length: " + QByteArray::number(length) + "\r\n";
    }
    response += "Connection: close\r\n\r\n";
    if (route.dripIntervalMs > 0) {
        socket->write(response);
        // Child of the socket, so it goes with it when the client hangs up early.
        auto* timer = new QTimer(socket);
        auto sent = std::make_shared<qsizetype>(0);
        const QByteArray body = route.body;
        connect(timer, &QTimer::timeout, socket, [socket, timer, sent, body] {
            // A body of 5 bytes takes five ticks, and the sixth closes the connection.
            if (*sent >= body.size()) {
                timer->stop();
                socket->disconnectFromHost();
                return;
            }
            socket->write(body.mid((*sent)++, 1));
        });
        timer->start(route.dripIntervalMs);
        return;
    }
    // Sends the first part of the body and leaves the connection open, so the client waits for the
    // rest.
    if (route.stallAfter >= 0) {
        response += route.body.left(route.stallAfter);
        socket->write(response);
        stalled.append(socket);
        if (route.laterBytes > 0) {
            const QByteArray later = route.body.mid(route.stallAfter, route.laterBytes);
            // The client may hang up during the pause, which deletes the socket; the pointer is
            // then null.
            QPointer<QTcpSocket> guarded(socket);
            QTimer::singleShot(kLaterPauseMs, this, [guarded, later] {
                if (guarded)
                    guarded->write(later);
            });
        }
        return;
    }
    response += route.body;
    socket->write(response);
    socket->disconnectFromHost();
}

} // namespace tb::test
