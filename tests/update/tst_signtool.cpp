/*
 * Runs the signing tool as a separate process and checks its exit codes and the files it leaves.
 * The tool's key and signature are then given to UpdateClient::parse(), which holds tool and
 * client to the same formats. The tests share one temporary folder, and init() empties it first
 * because keygen refuses to replace a key left by an earlier test.
 */
#include "update/updateclient.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using namespace tb;

namespace {

constexpr int kDeadlineMs = 30000;

// The exit code stays -1 for a tool that did not start, ran out of time or crashed, so it cannot
// be mistaken for success (0) or a usage error (2).
struct Result
{
    int exitCode = -1;
    QString output;
};

Result runTool(const QStringList& arguments)
{
    QProcess process;
    // Error messages must end up in the output too: refusesKeyInsideGitTree() searches it, and
    // failed checks print it.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral(TEMBREL_SIGN_TOOL), arguments);
    if (!process.waitForFinished(kDeadlineMs))
        return {};
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAll())};
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

const QByteArray kManifest = R"({"schema":1,"releases":[]})";

} // namespace

class SignToolTest : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;

    QString path(const QString& name) const { return dir.path() + "/" + name; }

private slots:
    void init()
    {
        QVERIFY(dir.isValid());
        // This deletes the folder itself as well, so it has to be made again.
        QDir(dir.path()).removeRecursively();
        QDir().mkpath(dir.path());
    }

    void keysAndSignatureWorkWithTheClient()
    {
        const Result made = runTool({"keygen", path("release.key"), path("public.bin")});
        QVERIFY2(made.exitCode == 0, qPrintable(made.output));
        // On Unix, Qt reports the owner's rights a second time as the User bits. With those masked
        // out, mode 0600 leaves just the two Owner bits, and a right for group or others fails the
        // comparison.
        QCOMPARE(QFile::permissions(path("release.key")) & ~(QFile::ReadUser | QFile::WriteUser),
                 QFile::ReadOwner | QFile::WriteOwner);
        QCOMPARE(QFileInfo(path("release.key")).size(), qint64(64));
        const QByteArray publicKey = readAll(path("public.bin"));
        QCOMPARE(publicKey.size(), 32);

        QFile manifest(path("manifest.json"));
        QVERIFY(manifest.open(QIODevice::WriteOnly));
        manifest.write(kManifest);
        manifest.close();
        const Result signedResult = runTool({"sign", path("release.key"), path("manifest.json")});
        QVERIFY2(signedResult.exitCode == 0, qPrintable(signedResult.output));
        const QByteArray signature = readAll(path("manifest.json.sig"));
        QCOMPARE(signature.size(), 64);

        const QUrl url("https://updates.example.org/updates/manifest.json");
        UpdateInfo info;
        QString error;
        QVERIFY2(UpdateClient::parse(kManifest, signature, publicKey, url, "0.1.9",
                                     UpdateClient::platform(), info, error),
                 qPrintable(error));
        // A trailing space leaves the JSON valid and its meaning unchanged, so the refusal must
        // come from the signature over the exact bytes.
        QVERIFY(!UpdateClient::parse(kManifest + " ", signature, publicKey, url, "0.1.9",
                                     UpdateClient::platform(), info, error));

        QCOMPARE(runTool({"verify", path("public.bin"), path("manifest.json")}).exitCode, 0);
        // The .sig file still belongs to the shorter manifest.
        QVERIFY(manifest.open(QIODevice::Append));
        manifest.write(" ");
        manifest.close();
        QVERIFY(runTool({"verify", path("public.bin"), path("manifest.json")}).exitCode != 0);
    }

    void existingKeyIsNeverReplaced()
    {
        QFile key(path("release.key"));
        QVERIFY(key.open(QIODevice::WriteOnly));
        key.write("precious");
        key.close();
        QVERIFY(runTool({"keygen", path("release.key"), path("public.bin")}).exitCode != 0);
        QCOMPARE(readAll(path("release.key")), QByteArray("precious"));
        // The refusal must come before either half is written, or a public key without its secret
        // would remain.
        QVERIFY(!QFile::exists(path("public.bin")));
    }

    void refusesKeyInsideGitTree()
    {
        // The .git folder sits one level above the key's folder, so the tool has to look at parent
        // folders as well.
        QVERIFY(QDir().mkpath(path("checkout/.git")));
        QVERIFY(QDir().mkpath(path("checkout/resources")));
        const Result result =
            runTool({"keygen", path("checkout/resources/release.key"), path("public.bin")});
        QVERIFY(result.exitCode != 0);
        QVERIFY(result.output.contains("Git"));
        QVERIFY(!QFile::exists(path("checkout/resources/release.key")));
    }

    void refusesReadableKey()
    {
        QCOMPARE(runTool({"keygen", path("release.key"), path("public.bin")}).exitCode, 0);
        // Mode 0640: one read bit for the group is enough for the tool to refuse the key.
        QFile::setPermissions(path("release.key"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
        QFile manifest(path("manifest.json"));
        QVERIFY(manifest.open(QIODevice::WriteOnly));
        manifest.write(kManifest);
        manifest.close();
        QVERIFY(runTool({"sign", path("release.key"), path("manifest.json")}).exitCode != 0);
        QVERIFY(!QFile::exists(path("manifest.json.sig")));
    }

    void usageErrors()
    {
        QCOMPARE(runTool({}).exitCode, 2);
        QCOMPARE(runTool({"frobnicate", "a", "b"}).exitCode, 2);
        QVERIFY(runTool({"sign", path("missing.key"), path("manifest.json")}).exitCode != 0);
    }
};

QTEST_GUILESS_MAIN(SignToolTest)
#include "tst_signtool.moc"
