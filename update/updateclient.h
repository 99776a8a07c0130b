#pragma once

#include "update/updateinfo.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>

namespace tb {

// Finds, downloads and verifies updates. The manifest is trusted only after
// its detached Ed25519 signature verifies against the built-in key, and a
// package only after its size and SHA-256 match that manifest. At most one
// request is in flight; everything runs on the thread that owns the client.
class UpdateClient : public QObject
{
    Q_OBJECT

public:
    UpdateClient(QUrl manifestUrl, QByteArray publicKey, QString currentVersion, QString platform,
                 QObject* parent);
    explicit UpdateClient(QObject* parent = nullptr);

    static QString platform();

    // Overall limits: a check (manifest and signature) must end within
    // `checkMs`; a package within `packageBaseMs` plus `packageMsPerChunk`
    // for every 256 KiB it is announced to have. A server that keeps a
    // request alive by sending a byte now and then fails them too.
    void setDeadlines(int checkMs, int packageBaseMs, int packageMsPerChunk);

    void check();
    void cancel();
    void download(const QString& directory);

    const UpdateInfo& available() const { return availableInfo; }
    // True while a manifest, signature or package request is running.
    bool busy() const { return !reply.isNull(); }

    static bool parse(const QByteArray& manifest, const QByteArray& signature,
                      const QByteArray& publicKey, const QUrl& manifestUrl,
                      const QString& currentVersion, const QString& platform, UpdateInfo& info,
                      QString& error);

signals:
    void checked(bool available);
    void failed(const QString& message);
    void progress(qint64 received, qint64 total);
    void downloaded(const QString& path);

private:
    void fetch(const QUrl& url, qint64 maxBytes, const QDeadlineTimer& deadline,
               std::function<void(const QByteArray&)> onSuccess);

    QNetworkAccessManager network;
    QPointer<QNetworkReply> reply;
    QUrl manifestUrl;
    QByteArray publicKey;
    QString currentVersion;
    QString platformId;
    UpdateInfo availableInfo;
    int checkDeadlineMs;
    int packageBaseMs;
    int packageMsPerChunk;
};

} // namespace tb
