#pragma once

#include "tests/update/httpserver.h"
#include "tests/update/testsigner.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <memory>

namespace tb {
class UpdateClient;
}

namespace tb::test {

// A signed manifest offering version 0.2.0 with the given package, served
// together with the package by a local server, and a client pointed at it.
class UpdateFixture
{
public:
    static constexpr auto kManifestPath = "/updates/manifest.json";
    static constexpr auto kSignaturePath = "/updates/manifest.json.sig";
    static constexpr auto kPackagePath = "/downloads/tembrel-0.2.0-linux-x86_64.AppImage";
    static constexpr auto kFileName = "tembrel-0.2.0-linux-x86_64.AppImage";

    UpdateFixture();
    ~UpdateFixture();

    bool start();
    // Publishes a manifest announcing `package` (its size and SHA-256) and
    // serves `package` itself under the package path.
    void publish(const QByteArray& package, qint64 announcedSize = -1);
    void serveManifest(const QByteArray& manifest);

    HttpServer server;
    TestSigner signer;
    std::unique_ptr<UpdateClient> client;
};

} // namespace tb::test
