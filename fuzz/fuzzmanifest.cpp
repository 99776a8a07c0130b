// Feeds arbitrary manifests to the parser. Each input is signed with a key
// made here, so the real signature check runs and passes and the fuzzer
// reaches the JSON, version and package rules behind it. The first byte
// picks the manifest address and installed version, so the loopback,
// port and version branches are reached as well.
#include "update/updateclient.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <sodium.h>

#include <cstddef>
#include <cstdint>

namespace {

struct Keys
{
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    unsigned char secretKey[crypto_sign_SECRETKEYBYTES];

    Keys()
    {
        if (sodium_init() < 0)
            __builtin_trap();
        // A fixed seed keeps crashes reproducible from the saved input alone.
        unsigned char seed[crypto_sign_SEEDBYTES] = {};
        crypto_sign_seed_keypair(publicKey, secretKey, seed);
    }
};

const char* const kManifestUrls[] = {
    "https://updates.example.org/updates/manifest.json",
    "http://127.0.0.1:8080/updates/manifest.json",
    "http://[::1]/updates/manifest.json",
    "http://updates.example.org/updates/manifest.json",
};
// The program's own version, and some that are far from it.
const char* const kInstalled[] = {TEMBREL_VERSION, "0.0.0", "1.2", "4294967295.0.0"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const Keys keys;
    if (size < 1)
        return 0;
    const uint8_t selector = data[0];
    const QByteArray manifest(reinterpret_cast<const char*>(data + 1), int(size - 1));

    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr,
                         reinterpret_cast<const unsigned char*>(manifest.data()),
                         static_cast<unsigned long long>(manifest.size()), keys.secretKey);

    const QUrl manifestUrl(QString::fromLatin1(kManifestUrls[selector & 3]));
    const QString installed = QString::fromLatin1(kInstalled[(selector >> 2) & 3]);
    const QString platform =
        (selector & 0x10) ? QStringLiteral("windows-x86_64") : QStringLiteral("linux-x86_64");

    tb::UpdateInfo info;
    QString error;
    const bool ok = tb::UpdateClient::parse(
        manifest, QByteArray(reinterpret_cast<const char*>(signature), sizeof signature),
        QByteArray(reinterpret_cast<const char*>(keys.publicKey), sizeof keys.publicKey),
        manifestUrl, installed, platform, info, error);
    // A refusal always explains itself and never leaves a half-filled result;
    // an accepted update always names a package that passed the rules.
    if (!ok && (error.isEmpty() || !info.version.isEmpty()))
        __builtin_trap();
    if (ok && !info.version.isEmpty() && (info.size < 1 || info.sha256.size() != 64))
        __builtin_trap();
    return 0;
}
