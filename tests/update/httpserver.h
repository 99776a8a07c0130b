#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

namespace tb::test {

// A deliberately small HTTP/1.1 server on 127.0.0.1 that answers each path
// exactly as configured, including the ways a real server can go wrong:
// a wrong status, a missing or false length, a body that stops half way.
class HttpServer : public QObject
{
    Q_OBJECT

public:
    struct Route
    {
        int status = 200;
        QByteArray body;
        QList<QPair<QByteArray, QByteArray>> headers;
        bool sendLength = true;
        // Content-Length to announce instead of the body's own size.
        qint64 announcedLength = -1;
        // Send only this many bytes of the body, then keep the connection
        // open without sending more (-1: send everything and close).
        qint64 stallAfter = -1;
        // After a stall, send this many more bytes once, after a pause long
        // enough for the client's throttled progress report to fire.
        qint64 laterBytes = 0;
        // Send the body one byte at a time with this pause between bytes
        // (0: all at once), as a server does that keeps a request alive.
        int dripIntervalMs = 0;
    };

    explicit HttpServer(QObject* parent = nullptr);

    bool listen();
    QUrl url(const QString& path) const;
    void setRoute(const QString& path, const Route& route) { routes.insert(path, route); }

    qsizetype requestCount(const QString& path) const { return requested.count(path); }
    QStringList requested;
    QList<QByteArray> userAgents;

private:
    void accept();
    void answer(QTcpSocket* socket, const QByteArray& head);

    QTcpServer server;
    QHash<QString, Route> routes;
    QList<QPointer<QTcpSocket>> stalled;
};

} // namespace tb::test
