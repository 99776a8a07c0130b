/*
 * Asks a server for a signed list of releases, offers the newest one that has a package for this
 * platform and downloads that package. check() fetches the manifest and then its signature under
 * one shared deadline, passes both to parse() and keeps the result in availableInfo, which
 * download() needs, so a check must succeed first. Both kinds of request store themselves in the
 * reply member, which makes busy() true and lets a finished handler see whether it was cancelled.
 * Results come back through the checked, failed, progress and downloaded signals.
 */
#include "update/updateclient.h"

#include "core/filesync.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSet>
#include <QTimer>
#include <QVersionNumber>

#include <sodium.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace tb {

namespace {

constexpr auto kProgramVersion = TEMBREL_VERSION;
constexpr auto kDefaultManifestUrl = TEMBREL_MANIFEST_URL;
constexpr auto kPublicKeyResource = ":/update-public-key.bin";
constexpr auto kPlatform = "linux-x86_64";

constexpr int kTransferTimeoutMs = 30000;
constexpr qint64 kReadBufferBytes = 262144;
constexpr qint64 kMaxManifestBytes = 2097152;
// Equal to the exact signature length, so a longer file is cut off in fetch() and a shorter one is
// rejected by parse(). Even one trailing line feed, 65 bytes in all, makes the check fail.
constexpr qint64 kMaxSignatureBytes = 64;
constexpr int kPublicKeyBytes = 32;
constexpr int kSignatureBytes = 64;
constexpr qint64 kMaxPackageBytes = 2147483648LL;
constexpr int kManifestSchema = 1;
constexpr int kCheckDeadlineMs = 60000;
constexpr int kPackageBaseMs = 30000;
constexpr int kPackageMsPerChunk = 1000;
constexpr qint64 kPackageChunkBytes = 262144;
constexpr int kMsPerSecond = 1000;

// libsodium reads fixed lengths from raw pointers, so the lengths tested in parse() have to be the
// library's own.
static_assert(kPublicKeyBytes == crypto_sign_PUBLICKEYBYTES);
static_assert(kSignatureBytes == crypto_sign_BYTES);

// Whole-string anchors: "$" would also accept a trailing line feed, which
// would let such a text into file names and hash comparisons.
const QRegularExpression& versionPattern()
{
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[0-9]+\\.[0-9]+\\.[0-9]+")));
    return pattern;
}

const QRegularExpression& sha256Pattern()
{
    // Lower case only, because the package's digest is later compared as text with toHex(), which
    // writes lower case.
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-f]{64}")));
    return pattern;
}

// Builds the request that the manifest, signature and package transfers share. With redirects left
// manual, a 3xx answer ends without a network error, which is why the finished handlers also
// demand status 200.
QNetworkRequest request(const QUrl& url)
{
    QNetworkRequest result(url);
    result.setTransferTimeout(kTransferTimeoutMs);
    // A redirect could lead anywhere; the manifest's package rules only hold
    // for the address we asked for.
    result.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                        QNetworkRequest::ManualRedirectPolicy);
    result.setRawHeader("User-Agent", QByteArray("Tembrel/") + kProgramVersion);
    return result;
}

// Parses exactly three numeric parts and leaves result untouched on failure. The pattern limits
// the characters, while toInt() catches overflow: "1.2.3000000000" matches, but its last part
// exceeds an int and is refused. Comparing numbers puts 1.10.0 above 1.9.0, which a text
// comparison would reverse.
bool version(const QString& text, QVersionNumber& result)
{
    if (!versionPattern().match(text).hasMatch())
        return false;
    const QStringList parts = text.split(QLatin1Char('.'));
    QList<int> segments;
    for (const QString& part : parts) {
        bool ok = false;
        const int value = part.toInt(&ok);
        if (!ok)
            return false;
        segments.append(value);
    }
    if (segments.size() != 3)
        return false;
    result = QVersionNumber(segments);
    return true;
}

// Must agree with the file names in the manifest, because parse() builds the expected name from
// it. A platform other than the two named here gets "dmg".
QString packageExtension(const QString& platform)
{
    if (platform == QLatin1String("linux-x86_64"))
        return QStringLiteral("AppImage");
    if (platform == QLatin1String("windows-x86_64"))
        return QStringLiteral("zip");
    return QStringLiteral("dmg");
}

bool isLoopback(const QUrl& url)
{
    const QString host = url.host(QUrl::FullyDecoded);
    return host == QLatin1String("127.0.0.1") || host == QLatin1String("::1");
}

// Decides whether a package entry may be offered at all. The address has to share scheme, host and
// port with the manifest and lie below /downloads/, and both its last path segment and the
// separate fileName have to equal expected. The latter matters because download() joins fileName
// to the target directory, so a name with separators could lead out of it.
bool packageAcceptable(const UpdateInfo& info, const QUrl& manifestUrl, const QString& expected)
{
    const QUrl& url = info.url;
    const QString scheme = manifestUrl.scheme();
    if (!(scheme == QLatin1String("https") ||
          (scheme == QLatin1String("http") && isLoopback(manifestUrl))))
        return false;
    if (url.scheme() != scheme)
        return false;
    if (url.host(QUrl::FullyDecoded) != manifestUrl.host(QUrl::FullyDecoded))
        return false;
    // port() gives -1 when none is written, so an explicit :443 on just one of two https addresses
    // counts as a difference and is rejected.
    if (url.port() != manifestUrl.port())
        return false;
    if (!url.userInfo().isEmpty() || !manifestUrl.userInfo().isEmpty())
        return false;
    const QString decodedPath = url.path(QUrl::FullyDecoded);
    if (!decodedPath.startsWith(QLatin1String("/downloads/")))
        return false;
    if (url.hasQuery() || url.hasFragment())
        return false;
    // Checked in both forms so that an encoded "%2e%2e" cannot slip past.
    if (url.path(QUrl::FullyEncoded).contains(QLatin1String("..")) ||
        decodedPath.contains(QLatin1String("..")))
        return false;
    if (url.fileName(QUrl::FullyDecoded) != expected)
        return false;
    if (info.fileName != expected)
        return false;
    // A missing or non-integer size arrives as 0 and fails here. The upper limit also bounds the
    // time that download() grants.
    if (info.size < 1 || info.size > kMaxPackageBytes)
        return false;
    return sha256Pattern().match(info.sha256).hasMatch();
}

struct Release
{
    QVersionNumber version;
    QJsonObject object;
};

// The state of one package download, shared by the reply's handlers.
struct Download
{
    QCryptographicHash hash{QCryptographicHash::Sha256};
    qint64 received = 0;
    bool aborted = false;
    bool late = false;
    std::unique_ptr<QSaveFile> file;
    QString finalPath;
    UpdateInfo info;
};

constexpr auto kFetchFailed =
    QT_TRANSLATE_NOOP("tb::UpdateClient", "Не удалось проверить обновления: ");
constexpr auto kCheckTooSlow = QT_TRANSLATE_NOOP(
    "tb::UpdateClient", "Не удалось проверить обновления: сервер не передал список "
                        "обновлений за %1 с");
constexpr auto kPackageTooSlow = QT_TRANSLATE_NOOP(
    "tb::UpdateClient",
    "Пакет обновления не загрузился за %1 с: сервер передаёт данные слишком медленно. Повторите "
    "загрузку позже.");
constexpr auto kBadSignature =
    QT_TRANSLATE_NOOP("tb::UpdateClient", "Подпись списка обновлений недействительна");
constexpr auto kUnknownFormat =
    QT_TRANSLATE_NOOP("tb::UpdateClient", "Неизвестный формат списка обновлений");
constexpr auto kUnknownInstalled =
    QT_TRANSLATE_NOOP("tb::UpdateClient", "Неизвестная установленная версия");
constexpr auto kCorruptVersions = QT_TRANSLATE_NOOP("tb::UpdateClient", "Повреждён список версий");
constexpr auto kRepeatedVersion =
    QT_TRANSLATE_NOOP("tb::UpdateClient", "Версия повторяется в списке");
constexpr auto kBadPackage =
    QT_TRANSLATE_NOOP("tb::UpdateClient", "Недопустимый адрес или параметры пакета обновления");
constexpr auto kCorruptNotes =
    QT_TRANSLATE_NOOP("tb::UpdateClient", "Повреждено описание обновления");
constexpr auto kFolderFailed =
    QT_TRANSLATE_NOOP("tb::UpdateClient", "Не удалось создать папку обновлений");
constexpr auto kPackageRejected = QT_TRANSLATE_NOOP(
    "tb::UpdateClient",
    "Пакет не прошёл проверку размера и SHA-256 или загрузка прервана. Повторите загрузку.");

// Qt's own texts are English; the user reads the Russian one, and the
// original stays beside it for whoever has to look into the failure.
QString networkFailure(const QNetworkReply& reply)
{
    QString text;
    switch (reply.error()) {
    // Reached when the transfer itself succeeded but the status was not 200, for example on a
    // redirect that was not followed. Qt has no error text for this case, so the code is shown
    // instead.
    case QNetworkReply::NoError: {
        const int status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        return UpdateClient::tr("сервер ответил кодом %1").arg(status);
    }
    case QNetworkReply::ConnectionRefusedError:
        text = UpdateClient::tr("сервер отклонил соединение");
        break;
    case QNetworkReply::RemoteHostClosedError:
        text = UpdateClient::tr("сервер закрыл соединение");
        break;
    case QNetworkReply::HostNotFoundError:
        text = UpdateClient::tr("сервер не найден");
        break;
    case QNetworkReply::TimeoutError:
        text = UpdateClient::tr("сервер не отвечает");
        break;
    case QNetworkReply::OperationCanceledError:
        // Nothing but the transfer time-out and our own limits abort a
        // request whose failure is shown.
        text = UpdateClient::tr("передача прервана: сервер слишком долго молчал или прислал "
                                "слишком много данных");
        break;
    case QNetworkReply::SslHandshakeFailedError:
        text = UpdateClient::tr("не удалось установить защищённое соединение");
        break;
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::BackgroundRequestNotAllowedError:
        text = UpdateClient::tr("сеть недоступна");
        break;
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
    case QNetworkReply::ProxyAuthenticationRequiredError:
        text = UpdateClient::tr("прокси-сервер недоступен");
        break;
    case QNetworkReply::ContentNotFoundError:
        text = UpdateClient::tr("файл не найден на сервере");
        break;
    case QNetworkReply::ContentAccessDenied:
    case QNetworkReply::AuthenticationRequiredError:
        text = UpdateClient::tr("сервер отказал в доступе");
        break;
    case QNetworkReply::InternalServerError:
    case QNetworkReply::ServiceUnavailableError:
    case QNetworkReply::UnknownServerError:
    case QNetworkReply::OperationNotImplementedError:
        text = UpdateClient::tr("ошибка на сервере");
        break;
    case QNetworkReply::TooManyRedirectsError:
    case QNetworkReply::InsecureRedirectError:
        text = UpdateClient::tr("недопустимое перенаправление");
        break;
    default:
        text = UpdateClient::tr("ошибка сети");
        break;
    }
    return text + QStringLiteral(" (") + reply.errorString() + QLatin1Char(')');
}

} // namespace

// Stores the key unchecked; a wrong length shows up in parse() as an invalid signature. The
// deadlines start at the defaults and can be changed with setDeadlines().
UpdateClient::UpdateClient(QUrl manifest, QByteArray key, QString version, QString platform,
                           QObject* parent)
    : QObject(parent), manifestUrl(std::move(manifest)), publicKey(std::move(key)),
      currentVersion(std::move(version)), platformId(std::move(platform)),
      checkDeadlineMs(kCheckDeadlineMs), packageBaseMs(kPackageBaseMs),
      packageMsPerChunk(kPackageMsPerChunk)
{}

void UpdateClient::setDeadlines(int checkMs, int baseMs, int msPerChunk)
{
    checkDeadlineMs = checkMs;
    packageBaseMs = baseMs;
    packageMsPerChunk = msPerChunk;
}

UpdateClient::UpdateClient(QObject* parent)
    : UpdateClient(QUrl(QString::fromUtf8(kDefaultManifestUrl)), QByteArray(),
                   QString::fromLatin1(kProgramVersion), platform(), parent)
{
    // Without the key every check fails as an invalid signature, which is
    // the safe outcome for a broken build.
    QFile key(QString::fromLatin1(kPublicKeyResource));
    if (key.open(QIODevice::ReadOnly))
        publicKey = key.readAll();
}

QString UpdateClient::platform()
{
    return QString::fromLatin1(kPlatform);
}

// Starts the two-step check and returns at once; the outcome arrives as checked or failed. The
// signature request starts from the manifest's success handler, so a failed manifest request is
// not followed by a second one. Does nothing while another request runs.
void UpdateClient::check()
{
    if (busy())
        return;
    // Cleared up front, so a check that fails or is cancelled leaves nothing for download() to act
    // on.
    availableInfo = UpdateInfo();
    // One limit for both requests: the check as a whole must end.
    const QDeadlineTimer deadline(checkDeadlineMs);
    fetch(manifestUrl, kMaxManifestBytes, deadline, [this, deadline](const QByteArray& manifest) {
        const QUrl signatureUrl(manifestUrl.toString() + QStringLiteral(".sig"));
        // The manifest is captured by value because the reference points into the first request's
        // buffer, which is released with that reply.
        fetch(signatureUrl, kMaxSignatureBytes, deadline,
              [this, manifest](const QByteArray& signature) {
                  UpdateInfo info;
                  QString error;
                  if (!parse(manifest, signature, publicKey, manifestUrl, currentVersion,
                             platformId, info, error)) {
                      emit failed(error);
                      return;
                  }
                  availableInfo = info;
                  // A valid list without a newer package leaves the version empty, so this reports
                  // false and not a failure.
                  emit checked(!availableInfo.version.isEmpty());
              });
    });
}

void UpdateClient::cancel()
{
    if (!busy())
        return;
    // Forget it first, so its finished handler knows to stay silent.
    QNetworkReply* current = reply.data();
    reply.clear();
    current->abort();
}

// Collects a small answer in memory and hands it to onSuccess only after status 200 and within
// maxBytes; otherwise emits failed once, or nothing after cancel(). The buffer and the late flag
// are shared pointers because the timer and both handlers outlive this call.
void UpdateClient::fetch(const QUrl& url, qint64 maxBytes, const QDeadlineTimer& deadline,
                         std::function<void(const QByteArray&)> onSuccess)
{
    QNetworkReply* current = network.get(request(url));
    reply = current;
    current->setReadBufferSize(kReadBufferBytes);
    auto body = std::make_shared<QByteArray>();
    // Set by the timer before it aborts, so the finished handler can name the deadline as the
    // cause. An expired deadline gives a delay of 0 and aborts on a following pass of the event
    // loop.
    auto late = std::make_shared<bool>(false);
    // Owned by the reply, so it goes when the reply does.
    QTimer::singleShot(std::chrono::milliseconds(std::max<qint64>(0, deadline.remainingTime())),
                       Qt::PreciseTimer, current, [current, late] {
                           *late = true;
                           current->abort();
                       });

    connect(current, &QNetworkReply::readyRead, this, [current, body, maxBytes] {
        body->append(current->readAll());
        if (body->size() > maxBytes)
            current->abort();
    });
    connect(current, &QNetworkReply::finished, this,
            [this, current, body, maxBytes, late, onSuccess = std::move(onSuccess)] {
                const bool wasCurrent = reply.data() == current;
                // Cleared before any callback or signal: onSuccess may start the next request, and
                // a slot may call check(), which returns at once while busy() is true.
                if (wasCurrent)
                    reply.clear();
                // An aborted reply is already closed and must not be read; after a normal end
                // there can still be data that no readyRead has delivered.
                if (current->isOpen())
                    body->append(current->readAll());
                current->deleteLater();
                if (!wasCurrent)
                    return;
                const int status =
                    current->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
                if (current->error() == QNetworkReply::NoError && status == 200 &&
                    body->size() <= maxBytes) {
                    onSuccess(*body);
                    return;
                }
                if (*late) {
                    emit failed(UpdateClient::tr(kCheckTooSlow)
                                    .arg(QString::number(checkDeadlineMs / kMsPerSecond)));
                    return;
                }
                if (body->size() > maxBytes) {
                    emit failed(UpdateClient::tr(kFetchFailed) + tr("ответ сервера слишком велик"));
                    return;
                }
                emit failed(UpdateClient::tr(kFetchFailed) + networkFailure(*current));
            });
}

// Streams the offered package into a temporary file and gives it its final name only after size
// and hash match. Returns silently while busy or without an offer from check(). The handlers share
// one Download, kept alive by their copies of the pointer until the reply is deleted.
void UpdateClient::download(const QString& directory)
{
    if (busy() || availableInfo.version.isEmpty())
        return;
    if (!QDir().mkpath(directory)) {
        emit failed(UpdateClient::tr(kFolderFailed));
        return;
    }
    auto state = std::make_shared<Download>();
    // A copy, so that a later check cannot change what this download is
    // verified against.
    state->info = availableInfo;
    state->finalPath = QDir(directory).absoluteFilePath(state->info.fileName);
    // QSaveFile writes to a temporary file and replaces the target on commit(), so a failed
    // download leaves an older file of that name as it was.
    state->file = std::make_unique<QSaveFile>(state->finalPath);
    if (!state->file->open(QIODevice::WriteOnly)) {
        emit failed(state->file->errorString());
        return;
    }

    QNetworkReply* current = network.get(request(state->info.url));
    reply = current;
    current->setReadBufferSize(kReadBufferBytes);
    // Rounds up, so a started chunk counts fully. 104857600 bytes are 400 chunks, which with the
    // defaults allow 30000 + 400 * 1000 = 430000 ms; a single byte still gets 31000 ms.
    const qint64 chunks = (state->info.size + kPackageChunkBytes - 1) / kPackageChunkBytes;
    const qint64 limitMs = packageBaseMs + chunks * packageMsPerChunk;
    QTimer::singleShot(std::chrono::milliseconds(limitMs), Qt::PreciseTimer, current,
                       [current, state] {
                           state->late = true;
                           current->abort();
                       });

    // Runs on readyRead and once more from the finished handler for the remainder. Reading in
    // pieces of the buffer size keeps memory use small whatever the package size.
    auto takeData = [current, state] {
        while (!state->aborted && current->isOpen() && current->bytesAvailable() > 0) {
            const QByteArray chunk = current->read(kReadBufferBytes);
            if (chunk.isEmpty())
                break;
            state->received += chunk.size();
            // More data than announced can no longer match, so the transfer stops at once and does
            // not fill the disk. A short write, such as on a full disk, ends it the same way.
            if (state->received > state->info.size ||
                state->file->write(chunk) != qint64(chunk.size())) {
                // Set before abort(), because abort() can run the finished handler right away, and
                // that calls takeData again.
                state->aborted = true;
                current->abort();
                return;
            }
            state->hash.addData(chunk);
        }
    };
    auto discard = [state] {
        if (!state->file)
            return;
        state->file->cancelWriting();
        state->file.reset();
    };

    connect(current, &QNetworkReply::readyRead, this, takeData);
    connect(current, &QNetworkReply::downloadProgress, this,
            [this, state](qint64 received, qint64) { emit progress(received, state->info.size); });
    connect(current, &QNetworkReply::finished, this,
            [this, current, state, takeData, discard, limitMs] {
                // Must come before the checks below, or the last bytes could be missing from the
                // count and the hash.
                takeData();
                const bool wasCurrent = reply.data() == current;
                current->deleteLater();
                if (!wasCurrent) {
                    discard();
                    return;
                }
                // Cleared before any signal, so a slot can start a new check or download at once.
                reply.clear();
                if (!state->file)
                    return;
                const int status =
                    current->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
                // A truncated transfer fails on the byte count, a redirect or error page on the
                // status, and altered content on the hash, which parse() has limited to lower-case
                // hex.
                const bool accepted = !state->aborted &&
                                      current->error() == QNetworkReply::NoError && status == 200 &&
                                      state->received == state->info.size &&
                                      state->hash.result().toHex() == state->info.sha256.toLatin1();
                if (!accepted) {
                    discard();
                    if (state->late)
                        emit failed(UpdateClient::tr(kPackageTooSlow)
                                        .arg(QString::number(limitMs / kMsPerSecond)));
                    else
                        emit failed(UpdateClient::tr(kPackageRejected));
                    return;
                }
                if (!state->file->commit()) {
                    const QString error = state->file->errorString();
                    state->file.reset();
                    emit failed(error);
                    return;
                }
                state->file.reset();
                // The commit flushed the data; the package's name must survive a
                // power loss as well, or a verified download could vanish.
                QString ignored;
                syncParentDirectory(state->finalPath, ignored);
                emit downloaded(state->finalPath);
            });
}

// Turns the raw bytes into an offer, without network access or member state. Returns false with
// error set and info empty when the list is refused; returns true with an empty info.version when
// there is nothing newer for this platform. The JSON is not parsed before the signature verifies.
bool UpdateClient::parse(const QByteArray& manifest, const QByteArray& signature,
                         const QByteArray& publicKey, const QUrl& manifestUrl,
                         const QString& currentVersion, const QString& platform, UpdateInfo& info,
                         QString& error)
{
    info = UpdateInfo();
    // Resets info too, so a failure after its fields are filled cannot hand out a partial offer.
    auto fail = [&info, &error](const char* message) {
        info = UpdateInfo();
        error = UpdateClient::tr(message);
        return false;
    };

    // The lengths are tested first because libsodium is given bare pointers and would read past a
    // short key or signature. sodium_init() returns 1 when already initialised, so only a negative
    // value is a failure.
    if (manifest.size() > kMaxManifestBytes || publicKey.size() != kPublicKeyBytes ||
        signature.size() != kSignatureBytes || sodium_init() < 0)
        return fail(kBadSignature);
    if (crypto_sign_verify_detached(
            reinterpret_cast<const unsigned char*>(signature.constData()),
            reinterpret_cast<const unsigned char*>(manifest.constData()),
            static_cast<unsigned long long>(manifest.size()),
            reinterpret_cast<const unsigned char*>(publicKey.constData())) != 0)
        return fail(kBadSignature);

    QJsonParseError jsonError;
    const QJsonDocument document = QJsonDocument::fromJson(manifest, &jsonError);
    if (jsonError.error != QJsonParseError::NoError || !document.isObject())
        return fail(kUnknownFormat);
    const QJsonObject root = document.object();
    if (root.value(QLatin1String("schema")).toInt() != kManifestSchema ||
        !root.value(QLatin1String("releases")).isArray())
        return fail(kUnknownFormat);

    QVersionNumber installed;
    if (!version(currentVersion, installed))
        return fail(kUnknownInstalled);

    std::vector<Release> releases;
    const QJsonArray list = root.value(QLatin1String("releases")).toArray();
    releases.reserve(size_t(list.size()));
    QSet<QVersionNumber> seen;
    seen.reserve(list.size());
    for (const QJsonValue& element : list) {
        Release release;
        release.object = element.toObject();
        if (!version(release.object.value(QLatin1String("version")).toString(), release.version) ||
            !release.object.value(QLatin1String("notes")).isArray())
            return fail(kCorruptVersions);
        // Compares parsed numbers, so "1.2.3" and "01.2.3" count as a repeat.
        if (seen.contains(release.version))
            return fail(kRepeatedVersion);
        seen.insert(release.version);
        releases.push_back(std::move(release));
    }
    // Newest first, so the search below can stop at the first match and the notes run from newest
    // to oldest.
    std::stable_sort(releases.begin(), releases.end(),
                     [](const Release& a, const Release& b) { return a.version > b.version; });

    // Points into releases, which therefore must not change from here on.
    const Release* selected = nullptr;
    QJsonObject package;
    // With 1.2.0 installed, 1.4.0 lacking an entry for this platform and 1.3.0 having one, 1.3.0
    // is offered and the notes cover both.
    for (const Release& release : releases) {
        if (release.version <= installed)
            continue;
        package =
            release.object.value(QLatin1String("assets")).toObject().value(platform).toObject();
        if (!package.isEmpty()) {
            selected = &release;
            break;
        }
    }
    if (!selected)
        return true;

    info.version = selected->object.value(QLatin1String("version")).toString();
    info.url = QUrl(package.value(QLatin1String("url")).toString(), QUrl::TolerantMode);
    info.sha256 = package.value(QLatin1String("sha256")).toString();
    info.fileName = package.value(QLatin1String("fileName")).toString();
    info.size = package.value(QLatin1String("size")).toInteger(0);

    const QString expected =
        QStringLiteral("tembrel-%1-%2.%3").arg(info.version, platform, packageExtension(platform));
    // An unacceptable entry fails the whole list; the search does not fall back to an older
    // release.
    if (!packageAcceptable(info, manifestUrl, expected))
        return fail(kBadPackage);

    for (const Release& release : releases) {
        // Newer releases that have no package here are described too: the
        // offered update is reached through them.
        if (release.version <= installed)
            continue;
        info.notes += tr("Версия ") + release.object.value(QLatin1String("version")).toString() +
                      QLatin1Char('\n');
        const QJsonArray notes = release.object.value(QLatin1String("notes")).toArray();
        for (const QJsonValue& note : notes) {
            if (!note.isString())
                return fail(kCorruptNotes);
            info.notes += QStringLiteral("• ") + note.toString() + QLatin1Char('\n');
        }
        info.notes += QLatin1Char('\n');
    }
    return true;
}

} // namespace tb
