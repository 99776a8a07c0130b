/*
 * Runs an update server on the loopback interface for tests of UpdateClient. start() must succeed
 * first, since it creates the client; publish() then describes a package in a manifest, and
 * serveManifest() signs and serves that.
 */
#include "tests/update/updatefixture.h"

#include "update/updateclient.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace tb::test {

// Defined here, where UpdateClient is a complete type; the header only declares it, and unique_ptr
// needs the full type to delete it.
UpdateFixture::UpdateFixture() = default;
UpdateFixture::~UpdateFixture() = default;

bool UpdateFixture::start()
{
    // Keep a proxy of the machine out of the way of the loopback server.
    qunsetenv("http_proxy");
    qunsetenv("HTTP_PROXY");
    qunsetenv("all_proxy");
    if (!server.listen())
        return false;
    // Created after listen(), so client stays null when start() fails.
    client =
        std::make_unique<UpdateClient>(server.url(kManifestPath), signer.publicKey(),
                                       QStringLiteral("0.1.9"), UpdateClient::platform(), nullptr);
    return true;
}

void UpdateFixture::serveManifest(const QByteArray& manifest)
{
    server.setRoute(kManifestPath, {200, manifest, {}, true, -1, -1, 0});
    // Signs the same bytes that are served; any difference would invalidate the signature.
    server.setRoute(kSignaturePath, {200, signer.sign(manifest), {}, true, -1, -1, 0});
}

void UpdateFixture::publish(const QByteArray& package, qint64 announcedSize)
{
    const QString sha =
        QString::fromLatin1(QCryptographicHash::hash(package, QCryptographicHash::Sha256).toHex());
    // A negative announcedSize means the real size; 5 for a 10-byte package announces 5 but still
    // serves and hashes all 10.
    const QJsonObject pkg{{"url", server.url(kPackagePath).toString()},
                          {"sha256", sha},
                          {"fileName", kFileName},
                          {"size", announcedSize >= 0 ? announcedSize : qint64(package.size())}};
    const QJsonObject release{{"version", "0.2.0"},
                              {"notes", QJsonArray{"Первое", "Второе"}},
                              {"assets", QJsonObject{{"linux-x86_64", pkg}}}};
    serveManifest(QJsonDocument(QJsonObject{{"schema", 1}, {"releases", QJsonArray{release}}})
                      .toJson(QJsonDocument::Compact));
    server.setRoute(kPackagePath, {200, package, {}, true, -1, -1, 0});
}

} // namespace tb::test
