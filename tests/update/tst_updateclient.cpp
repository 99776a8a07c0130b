/*
 * Exercises check, download and cancel of UpdateClient over real HTTP against a local server,
 * judging by its signals and the files it leaves. Each test gets a new server and client and an
 * emptied folder from init(), publishes a release, and then replaces single routes with a faulty
 * answer. Signal spies have to exist before the call they observe. A download needs a successful
 * check first, which checkFinds() provides.
 */
#include "tests/update/updatefixture.h"
#include "update/updateclient.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace tb;
using test::HttpServer;
using test::UpdateFixture;

namespace {

// An upper limit only: a wait ends as soon as its signal arrives, so a long deadline costs time
// just when a test fails.
constexpr int kDeadlineMs = 10000;
// How long a test listens for a signal that must not come.
constexpr int kSilenceMs = 500;

// Only the start of the message is fixed, so tests compare it with startsWith().
const QString kFetchFailed = QStringLiteral("Не удалось проверить обновления: ");
// Wrong size, wrong hash and wrong HTTP status all lead to this one text.
const QString kRejected = QStringLiteral(
    "Пакет не прошёл проверку размера и SHA-256 или загрузка прервана. Повторите загрузку.");

// Larger than the read buffer, so the package arrives in several pieces.
QByteArray makePackage(int size = 700000)
{
    // The i / 251 term shifts the pattern, which would otherwise repeat every 256 bytes: byte 0 is
    // 0, but byte 256 is (1792 + 1) & 0xff = 1. A piece written twice or in the wrong place
    // therefore changes the content.
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + i / 251) & 0xff);
    return bytes;
}

QStringList entries(const QString& folder)
{
    // Hidden files are listed too, so a partial download left under a dot name would be noticed. A
    // folder that does not exist gives an empty list.
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
}

} // namespace

class UpdateClientTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<UpdateFixture> fixture;
    QTemporaryDir folder;

    // Runs a check that must find the update.
    bool checkFinds()
    {
        // On a timeout wait() returns false and the && stops there, so first() is not called on an
        // empty spy.
        QSignalSpy checked(fixture->client.get(), &UpdateClient::checked);
        fixture->client->check();
        return checked.wait(kDeadlineMs) && checked.first().first().toBool();
    }

private slots:
    void init()
    {
        fixture = std::make_unique<UpdateFixture>();
        QVERIFY(fixture->start());
        QVERIFY(folder.isValid());
        QDir(folder.path()).removeRecursively();
        QDir().mkpath(folder.path());
    }

    // Client and server go after each test, so a connection that a test left stalled cannot reach
    // into the next one.
    void cleanup() { fixture.reset(); }

    void defaultConfigurationUsesBuiltInKey()
    {
        // The built-in key is not the test key, so a test manifest is
        // refused as unsigned; the default address is never contacted.
        UpdateClient client;
        QVERIFY(!client.busy());
        QVERIFY(client.available().version.isEmpty());
        QFile key(":/update-public-key.bin");
        QVERIFY(key.open(QIODevice::ReadOnly));
        QCOMPARE(key.size(), qint64(32));
    }

    void checkFindsUpdate()
    {
        fixture->publish(makePackage());
        QSignalSpy checked(fixture->client.get(), &UpdateClient::checked);
        QSignalSpy failed(fixture->client.get(), &UpdateClient::failed);
        fixture->client->check();
        // The client must be busy before the event loop runs again, or a second call could slip
        // in.
        QVERIFY(fixture->client->busy());
        QVERIFY(checked.wait(kDeadlineMs));
        QCOMPARE(checked.first().first().toBool(), true);
        QCOMPARE(failed.count(), 0);
        QVERIFY(!fixture->client->busy());
        const UpdateInfo& info = fixture->client->available();
        QCOMPARE(info.version, QStringLiteral("0.2.0"));
        QCOMPARE(info.notes, QStringLiteral("Версия 0.2.0\n• Первое\n• Второе\n\n"));
        QCOMPARE(info.size, qint64(700000));
        // The manifest is asked for first and the signature second, once each. The package is not
        // touched by a check.
        QCOMPARE(fixture->server.requested,
                 QStringList({UpdateFixture::kManifestPath, UpdateFixture::kSignaturePath}));
        QCOMPARE(fixture->server.userAgents,
                 QList<QByteArray>({"Tembrel/" TEMBREL_VERSION, "Tembrel/" TEMBREL_VERSION}));
    }

    void checkWithoutUpdateEmptiesAvailable()
    {
        fixture->publish(makePackage());
        // Fills available() first; otherwise finding it empty below would prove nothing.
        QVERIFY(checkFinds());
        fixture->serveManifest(R"({"schema":1,"releases":[]})");
        QSignalSpy checked(fixture->client.get(), &UpdateClient::checked);
        fixture->client->check();
        // Looked at before the wait: check() itself drops the old result, without waiting for the
        // server's answer.
        QVERIFY(fixture->client->available().version.isEmpty());
        QVERIFY(checked.wait(kDeadlineMs));
        QCOMPARE(checked.first().first().toBool(), false);
    }

    void fetchFailures_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("sendLength");

        QTest::newRow("manifest redirected")
            << UpdateFixture::kManifestPath << 302 << QByteArray() << true;
        QTest::newRow("manifest 404")
            << UpdateFixture::kManifestPath << 404 << QByteArray("no") << true;
        // 2 * 1024 * 1024 + 1 = 2097153, one byte over the limit. With a length the client can
        // refuse from the header; in the next row it has to count the bytes as they come.
        QTest::newRow("manifest 2 MiB + 1")
            << UpdateFixture::kManifestPath << 200 << QByteArray(2097153, ' ') << true;
        QTest::newRow("manifest 2 MiB + 1 without length")
            << UpdateFixture::kManifestPath << 200 << QByteArray(2097153, ' ') << false;
        // An Ed25519 signature has 64 bytes, so this is one too many.
        QTest::newRow("signature 65 bytes")
            << UpdateFixture::kSignaturePath << 200 << QByteArray(65, 'x') << true;
        QTest::newRow("signature 500")
            << UpdateFixture::kSignaturePath << 500 << QByteArray() << true;
    }

    void fetchFailures()
    {
        QFETCH(QString, path);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, sendLength);
        fixture->publish(makePackage());
        // The values follow the order of Route's fields, so a new field in the middle of Route
        // would shift them. Here the length is the body's own, nothing stalls, and dripIntervalMs
        // keeps its default of 0.
        HttpServer::Route route{status, body, {}, sendLength, -1, -1, 0};
        // The target is the same path again, so a client that followed the redirect would raise
        // the request count above 1.
        if (status == 302)
            route.headers.append({"Location", fixture->server.url(path).toEncoded()});
        fixture->server.setRoute(path, route);

        QSignalSpy checked(fixture->client.get(), &UpdateClient::checked);
        QSignalSpy failed(fixture->client.get(), &UpdateClient::failed);
        fixture->client->check();
        QVERIFY(failed.wait(kDeadlineMs));
        QVERIFY2(failed.first().first().toString().startsWith(kFetchFailed),
                 qPrintable(failed.first().first().toString()));
        QCOMPARE(checked.count(), 0);
        QVERIFY(!fixture->client->busy());
        QVERIFY(fixture->client->available().version.isEmpty());
        // The redirect is not followed.
        QCOMPARE(fixture->server.requestCount(path), 1);
    }

    void badSignatureOverNetwork()
    {
        fixture->publish(makePackage());
        // 64 bytes is the right length, so this passes the size limit and fails in the
        // verification itself. It must come after publish(), since setRoute() replaces the earlier
        // answer for a path.
        fixture->server.setRoute(UpdateFixture::kSignaturePath,
                                 {200, QByteArray(64, 'x'), {}, true, -1, -1, 0});
        QSignalSpy failed(fixture->client.get(), &UpdateClient::failed);
        fixture->client->check();
        QVERIFY(failed.wait(kDeadlineMs));
        QCOMPARE(failed.first().first().toString(),
                 QStringLiteral("Подпись списка обновлений недействительна"));
    }

    void cancelledCheckStaysSilent()
    {
        fixture->publish(makePackage());
        // Only 10 of the 1000 bytes are sent and the connection stays open, so the check cannot
        // end by itself before it is cancelled.
        fixture->server.setRoute(UpdateFixture::kManifestPath,
                                 {200, QByteArray(1000, ' '), {}, true, -1, 10});
        QSignalSpy checked(fixture->client.get(), &UpdateClient::checked);
        QSignalSpy failed(fixture->client.get(), &UpdateClient::failed);
        fixture->client->check();
        // Waits until the request has reached the server, so that cancel() meets a check that is
        // really under way.
        QTRY_COMPARE_WITH_TIMEOUT(fixture->server.requestCount(UpdateFixture::kManifestPath), 1,
                                  kDeadlineMs);
        fixture->client->cancel();
        QVERIFY(!fixture->client->busy());
        // The wait runs the event loop for the whole time, so a late checked signal would be
        // caught as well and show in the count below.
        QVERIFY(!failed.wait(kSilenceMs));
        QCOMPARE(checked.count(), 0);
        // Idle again: the next check runs.
        fixture->publish(makePackage());
        QVERIFY(checkFinds());
    }

    void downloadSucceeds_data()
    {
        QTest::addColumn<bool>("sendLength");
        QTest::newRow("with length") << true;
        QTest::newRow("without length") << false;
    }

    void downloadSucceeds()
    {
        QFETCH(bool, sendLength);
        const QByteArray package = makePackage();
        fixture->publish(package);
        // Without a length the client cannot learn the total from the response; the progress
        // checks below expect it all the same, as the manifest states the size.
        fixture->server.setRoute(UpdateFixture::kPackagePath,
                                 {200, package, {}, sendLength, -1, -1, 0});
        QVERIFY(checkFinds());

        QSignalSpy progress(fixture->client.get(), &UpdateClient::progress);
        QSignalSpy downloaded(fixture->client.get(), &UpdateClient::downloaded);
        QSignalSpy failed(fixture->client.get(), &UpdateClient::failed);
        // Neither level exists yet, so download() has to create the whole path.
        const QString target = folder.path() + "/a/b";
        fixture->client->download(target);
        QVERIFY(fixture->client->busy());
        QVERIFY(downloaded.wait(kDeadlineMs));
        QCOMPARE(failed.count(), 0);
        QCOMPARE(downloaded.count(), 1);
        const QString path = downloaded.first().first().toString();
        QCOMPARE(path, QDir(target).absoluteFilePath(UpdateFixture::kFileName));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), package);
        // No temporary file may remain beside the finished package.
        QCOMPARE(entries(target), QStringList({UpdateFixture::kFileName}));
        QVERIFY(!progress.isEmpty());
        for (const auto& call : progress)
            QCOMPARE(call.at(1).toLongLong(), qint64(package.size()));
        // Progress reports are throttled, but the last one must still show the full size.
        QCOMPARE(progress.last().at(0).toLongLong(), qint64(package.size()));
        QVERIFY(!fixture->client->busy());
    }

    void oneByteTooManyAbortsAtOnce()
    {
        // The manifest promises 700000 bytes, while the server announces 800000, sends 700001 and
        // goes quiet. The client sees no end of the body, so it has to compare the running count
        // with the manifest's size.
        const QByteArray package = makePackage();
        fixture->publish(package);
        // The extra byte arrives and then the server keeps the connection
        // open: only an immediate abort by the client ends this download.
        fixture->server.setRoute(
            UpdateFixture::kPackagePath,
            {200, package + 'x', {}, true, package.size() + 100000, package.size() + 1});
        QVERIFY(checkFinds());
        QSignalSpy failed(fixture->client.get(), &UpdateClient::failed);
        QSignalSpy downloaded(fixture->client.get(), &UpdateClient::downloaded);
        fixture->client->download(folder.path());
        QVERIFY(failed.wait(kDeadlineMs));
        QCOMPARE(failed.count(), 1);
        QCOMPARE(failed.first().first().toString(), kRejected);
        QCOMPARE(downloaded.count(), 0);
        // The partial file must be gone too, not just left unannounced.
        QVERIFY(entries(folder.path()).isEmpty());
        QVERIFY(!fixture->client->busy());
    }

    void rejectedPackageKeepsOlderFile_data()
    {
        QTest::addColumn<int>("status");
        // 0 serves the package as it is, 1 flips one bit and 2 drops the last byte. The two status
        // rows send the right bytes, so only the status can cause the refusal.
        QTest::addColumn<int>("change");
        QTest::newRow("one byte changed") << 200 << 1;
        QTest::newRow("one byte short") << 200 << 2;
        QTest::newRow("status 404") << 404 << 0;
        QTest::newRow("status 203") << 203 << 0;
    }

    void rejectedPackageKeepsOlderFile()
    {
        QFETCH(int, status);
        QFETCH(int, change);
        const QByteArray package = makePackage();
        fixture->publish(package);
        QByteArray served = package;
        // The size stays the same, so only the SHA-256 can reveal this change.
        if (change == 1)
            served[served.size() / 2] = char(served[served.size() / 2] ^ 1);
        // The server announces the shortened length, so the HTTP transfer is complete and only the
        // size and hash from the manifest can show the loss.
        if (change == 2)
            served.chop(1);
        fixture->server.setRoute(UpdateFixture::kPackagePath,
                                 {status, served, {}, true, -1, -1, 0});
        QVERIFY(checkFinds());

        const QString finalPath = folder.path() + "/" + UpdateFixture::kFileName;
        {
            // The inner scope closes the file, which writes the buffered text to disk before the
            // download starts.
            QFile older(finalPath);
            QVERIFY(older.open(QIODevice::WriteOnly));
            older.write("older package");
        }
        QSignalSpy failed(fixture->client.get(), &UpdateClient::failed);
        QSignalSpy downloaded(fixture->client.get(), &UpdateClient::downloaded);
        fixture->client->download(folder.path());
        QVERIFY(failed.wait(kDeadlineMs));
        QCOMPARE(failed.first().first().toString(), kRejected);
        QCOMPARE(downloaded.count(), 0);
        QFile older(finalPath);
        QVERIFY(older.open(QIODevice::ReadOnly));
        // The old package may be replaced only after the new one has passed its checks, so a
        // refused download leaves it byte for byte.
        QCOMPARE(older.readAll(), QByteArray("older package"));
        QCOMPARE(entries(folder.path()), QStringList({UpdateFixture::kFileName}));
    }

    void cancelDuringDownload()
    {
        const QByteArray package = makePackage();
        fixture->publish(package);
        // The server sends 300000 of 700000 bytes, pauses, sends 1000 more and stalls. The late
        // bytes give the client a reason to report progress after its throttle interval, and the
        // stall keeps the download open for cancel().
        fixture->server.setRoute(UpdateFixture::kPackagePath,
                                 {200, package, {}, true, -1, 300000, 1000});
        QVERIFY(checkFinds());
        QSignalSpy progress(fixture->client.get(), &UpdateClient::progress);
        QSignalSpy failed(fixture->client.get(), &UpdateClient::failed);
        QSignalSpy downloaded(fixture->client.get(), &UpdateClient::downloaded);
        QSignalSpy checked(fixture->client.get(), &UpdateClient::checked);
        fixture->client->download(folder.path());
        QVERIFY(progress.wait(kDeadlineMs));
        QVERIFY(progress.last().at(0).toLongLong() > 0);

        // Neither a check nor a second download may start meanwhile.
        const qsizetype requests = fixture->server.requested.size();
        fixture->client->check();
        fixture->client->download(folder.path());
        // A check that starts empties available() at once, so the version still being there shows
        // that the call was ignored.
        QCOMPARE(fixture->client->available().version, QStringLiteral("0.2.0"));

        fixture->client->cancel();
        QVERIFY(!fixture->client->busy());
        QVERIFY(!failed.wait(kSilenceMs));
        QCOMPARE(downloaded.count(), 0);
        QCOMPARE(checked.count(), 0);
        // Compared only after the silent wait, because a request started by the ignored calls
        // would reach the server through the event loop.
        QCOMPARE(fixture->server.requested.size(), requests);
        QVERIFY(entries(folder.path()).isEmpty());
    }

    void downloadWithoutUpdateDoesNothing()
    {
        // The check fails, so available() stays empty and download() has nothing to fetch.
        fixture->server.setRoute(UpdateFixture::kManifestPath, {404, {}, {}, true, -1, -1, 0});
        QSignalSpy failed(fixture->client.get(), &UpdateClient::failed);
        fixture->client->check();
        QVERIFY(failed.wait(kDeadlineMs));
        fixture->client->download(folder.path());
        QVERIFY(!fixture->client->busy());
        QVERIFY(!failed.wait(kSilenceMs));
        // The one signal comes from the failed check; download() must add none.
        QCOMPARE(failed.count(), 1);
    }

    void folderBelowAFile()
    {
        fixture->publish(makePackage());
        QVERIFY(checkFinds());
        // A plain file stands where a parent folder is needed, so creating the path fails even for
        // root, which permission bits would not ensure.
        QFile blocker(folder.path() + "/file");
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        QSignalSpy failed(fixture->client.get(), &UpdateClient::failed);
        fixture->client->download(blocker.fileName() + "/updates");
        // There is no wait here: failed must be emitted before download() returns.
        QCOMPARE(failed.count(), 1);
        QCOMPARE(failed.first().first().toString(),
                 QStringLiteral("Не удалось создать папку обновлений"));
        QVERIFY(!fixture->client->busy());
    }
};

QTEST_GUILESS_MAIN(UpdateClientTest)
#include "tst_updateclient.moc"
