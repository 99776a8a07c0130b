/*
 * Feeds release lists to UpdateClient::parse and checks what comes back: the message of a refusal,
 * or the version, notes and package of an offer. The helpers at the top build a valid list, and a
 * refusal row typically spoils one thing in it, so that a failure points at one rule. Each _data
 * function fills a table that Qt Test hands row by row to the test named without the suffix. One
 * signer serves the whole class, and run() signs whatever bytes it gets, so the content tests get
 * past the signature and reach the rule they are about.
 */
#include "tests/update/testsigner.h"
#include "update/updateclient.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

using namespace tb;

namespace {

const QString kInstalled = QStringLiteral("0.1.9");
const QString kHost = QStringLiteral("https://updates.example.org");
// 64 lower-case hex digits. The bad digests below are cut, upper-cased or extended from this one,
// so they differ from an accepted value in a single respect.
const QString kSha =
    QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");

// The name carries both version and platform, and parse wants it in fileName and as the last
// segment of the URL. Rows that change it in just one of the two places expect a refusal.
QString expectedName(const QString& version)
{
    return QStringLiteral("tembrel-%1-linux-x86_64.AppImage").arg(version);
}

QJsonObject package(const QString& version, const QString& base = kHost)
{
    return QJsonObject{{"url", base + "/downloads/" + expectedName(version)},
                       {"sha256", kSha},
                       {"fileName", expectedName(version)},
                       {"size", 1048576}};
}

QJsonObject release(const QString& version, const QJsonArray& notes, bool withPackage = true)
{
    // Without a package the assets key is left out altogether. That is valid: the release cannot
    // be offered, but its notes still count when an older release is.
    QJsonObject object{{"version", version}, {"notes", notes}};
    if (withPackage)
        object.insert("assets", QJsonObject{{"linux-x86_64", package(version)}});
    return object;
}

// The releases keep the order given, so rows can list the newest one first or last and show that
// parse does not depend on it.
QByteArray manifest(const QJsonArray& releases)
{
    return QJsonDocument(QJsonObject{{"schema", 1}, {"releases", releases}}).toJson();
}

// One release 0.2.0 whose package has one field replaced.
QByteArray withPackageField(const QString& key, const QJsonValue& value)
{
    // Starts from a package that would be accepted, so the replaced field alone decides the
    // outcome. insert() overwrites the existing key.
    QJsonObject pkg = package("0.2.0");
    pkg.insert(key, value);
    QJsonObject rel{{"version", "0.2.0"},
                    {"notes", QJsonArray{"x"}},
                    {"assets", QJsonObject{{"linux-x86_64", pkg}}}};
    return manifest(QJsonArray{rel});
}

QByteArray withPackageUrl(const QString& url)
{
    // fileName keeps its valid value, so a URL ending in another name also tests that the two
    // agree.
    return withPackageField("url", url);
}

// Shares scheme and host with kHost and writes no port; the addresses of the packages are judged
// against it.
const QUrl kManifestUrl(QStringLiteral("https://updates.example.org/updates/manifest.json"));

} // namespace

class UpdateParseTest : public QObject
{
    Q_OBJECT

    test::TestSigner signer;

    // Signs exactly the bytes it passes on, so a refusal comes from the content. Tests that need a
    // wrong signature or key, or another platform, call parse directly.
    bool run(const QByteArray& bytes, UpdateInfo& info, QString& error,
             const QUrl& url = kManifestUrl, const QString& installed = kInstalled)
    {
        return UpdateClient::parse(bytes, signer.sign(bytes), signer.publicKey(), url, installed,
                                   UpdateClient::platform(), info, error);
    }

private slots:
    // The helpers write the key "linux-x86_64" as plain text while run() asks for platform().
    // Where the two differ, the offers expected below would not be found.
    void platformIsLinux() { QCOMPARE(UpdateClient::platform(), QStringLiteral("linux-x86_64")); }

    void badSignature_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QByteArray>("signature");
        QTest::addColumn<QByteArray>("key");

        const QByteArray good = manifest(QJsonArray{release("0.2.0", {"x"})});
        const QByteArray signature = signer.sign(good);
        const QByteArray key = signer.publicKey();

        QByteArray changed = good;
        // Two places into "0.2.0" is the digit 2, so the text becomes "0.3.0": still valid JSON of
        // the same length, which only the signature can tell from the original.
        changed[good.indexOf("0.2.0") + 2] = '3';
        QTest::newRow("one byte changed") << changed << signature << key;
        // Broken JSON behind a bad signature must still be reported as the
        // signature: nothing may be read before it is checked.
        QByteArray broken = good;
        broken[0] = '[';
        QTest::newRow("changed into broken JSON") << broken << signature << key;
        // Lengths one below and one above the 64 bytes of a signature, and further down the 32 of
        // a key, as well as none at all. A wrong length must end in the ordinary refusal, not in a
        // read past the end.
        QTest::newRow("63-byte signature") << good << signature.left(63) << key;
        QTest::newRow("65-byte signature") << good << signature + 'x' << key;
        QTest::newRow("empty signature") << good << QByteArray() << key;
        QTest::newRow("31-byte key") << good << signature << key.left(31);
        QTest::newRow("33-byte key") << good << signature << key + 'x';
        QTest::newRow("empty key") << good << signature << QByteArray();
        // A second signer made just for this row: a well-formed key that does not belong to the
        // signature.
        QTest::newRow("other key") << good << signature << test::TestSigner().publicKey();

        QByteArray huge = good;
        // Pads to 2097152 + 1 bytes. Trailing spaces are valid JSON and the padded bytes are
        // signed anew, so the size is the only reason left to refuse. It is reported with the same
        // message as a bad signature.
        huge.append(QByteArray(2097152 - good.size() + 1, ' '));
        QTest::newRow("manifest over 2 MiB") << huge << signer.sign(huge) << key;
    }

    void badSignature()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QByteArray, signature);
        QFETCH(QByteArray, key);
        UpdateInfo info;
        // Filled in beforehand to prove that a refusal clears the version; a caller who overlooks
        // the result must not find an old one there.
        info.version = "stale";
        QString error;
        QVERIFY(!UpdateClient::parse(bytes, signature, key, kManifestUrl, kInstalled,
                                     UpdateClient::platform(), info, error));
        QCOMPARE(error, QStringLiteral("Подпись списка обновлений недействительна"));
        QVERIFY(info.version.isEmpty());
    }

    // Each row names the exact message it expects. The groups follow the path through a list:
    // format, installed version, releases, package, notes.
    void refused_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QUrl>("manifestUrl");
        QTest::addColumn<QString>("installed");
        QTest::addColumn<QString>("error");

        const QString format = "Неизвестный формат списка обновлений";
        const QString versions = "Повреждён список версий";
        const QString repeated = "Версия повторяется в списке";
        const QString badPackage = "Недопустимый адрес или параметры пакета обновления";
        const QUrl url = kManifestUrl;

        QTest::newRow("schema 2") << QByteArray(R"({"schema":2,"releases":[]})") << url
                                  << kInstalled << format;
        QTest::newRow("schema missing")
            << QByteArray(R"({"releases":[]})") << url << kInstalled << format;
        QTest::newRow("schema as text")
            << QByteArray(R"({"schema":"1","releases":[]})") << url << kInstalled << format;
        // Converted to an integer this would become 1 and pass, so the number has to be compared
        // as it stands.
        QTest::newRow("schema 1.5")
            << QByteArray(R"({"schema":1.5,"releases":[]})") << url << kInstalled << format;
        QTest::newRow("top level array") << QByteArray("[]") << url << kInstalled << format;
        QTest::newRow("not JSON") << QByteArray("schema=1") << url << kInstalled << format;
        QTest::newRow("releases object")
            << QByteArray(R"({"schema":1,"releases":{}})") << url << kInstalled << format;
        QTest::newRow("releases missing")
            << QByteArray(R"({"schema":1})") << url << kInstalled << format;

        // The list is valid and empty, so the installed version is checked even when there is
        // nothing to compare it with.
        QTest::newRow("installed 1.2") << manifest({}) << url << "1.2"
                                       << "Неизвестная установленная версия";

        QTest::newRow("version 1.2")
            << manifest({release("1.2", {})}) << url << kInstalled << versions;
        QTest::newRow("version 1.2.3.4")
            << manifest({release("1.2.3.4", {})}) << url << kInstalled << versions;
        // In many pattern dialects "$" also matches before a final line feed; the whole text has
        // to match, not just the visible part.
        QTest::newRow("version with line feed")
            << manifest({release("1.2.3\n", {})}) << url << kInstalled << versions;
        // This is 2 to the power of 32. Wrapped to 32 bits it would read as 0.0.0 and be passed
        // over as an old release instead of being reported.
        QTest::newRow("version beyond 32 bits")
            << manifest({release("4294967296.0.0", {})}) << url << kInstalled << versions;
        QTest::newRow("version as number")
            << QByteArray(R"({"schema":1,"releases":[{"version":1,"notes":[]}]})") << url
            << kInstalled << versions;
        QTest::newRow("release not an object")
            << QByteArray(R"({"schema":1,"releases":["0.2.0"]})") << url << kInstalled << versions;
        QTest::newRow("notes not an array")
            << QByteArray(R"({"schema":1,"releases":[{"version":"0.2.0","notes":"x"}]})") << url
            << kInstalled << versions;
        // 0.0.1 is older than the installed 0.1.9, yet its structure is still checked: a missing
        // notes array spoils the whole list.
        QTest::newRow("notes missing in an old release")
            << QByteArray(R"({"schema":1,"releases":[{"version":"0.0.1"}]})") << url << kInstalled
            << versions;
        // Versions are compared as numbers, so the leading zero does not make a second version.
        QTest::newRow("0.2.0 and 00.2.0") << manifest({release("0.2.0", {}), release("00.2.0", {})})
                                          << url << kInstalled << repeated;

        const QString name = expectedName("0.2.0");
        QTest::newRow("http package for https manifest")
            << withPackageUrl("http://updates.example.org/downloads/" + name) << url << kInstalled
            << badPackage;
        QTest::newRow("other host") << withPackageUrl("https://evil.example.org/downloads/" + name)
                                    << url << kInstalled << badPackage;
        // 443 is the default port of https, but the manifest URL does not write it, and the two
        // must agree as written.
        QTest::newRow("port 443 written out")
            << withPackageUrl("https://updates.example.org:443/downloads/" + name) << url
            << kInstalled << badPackage;
        QTest::newRow("user info")
            << withPackageUrl("https://user@updates.example.org/downloads/" + name) << url
            << kInstalled << badPackage;
        QTest::newRow("other folder")
            << withPackageUrl("https://updates.example.org/download/" + name) << url << kInstalled
            << badPackage;
        QTest::newRow("folder in capitals")
            << withPackageUrl("https://updates.example.org/Downloads/" + name) << url << kInstalled
            << badPackage;
        QTest::newRow("query") << withPackageUrl(kHost + "/downloads/" + name + "?a=1") << url
                               << kInstalled << badPackage;
        // QUrl tells an empty query from none, so a lone "?" has to be refused too, though it
        // carries no data.
        QTest::newRow("empty query") << withPackageUrl(kHost + "/downloads/" + name + "?") << url
                                     << kInstalled << badPackage;
        QTest::newRow("fragment") << withPackageUrl(kHost + "/downloads/" + name + "#a") << url
                                  << kInstalled << badPackage;
        // The path begins with the right folder and ends with the right name, so checking only
        // those two would let it through. The next row does the same with encoded dots.
        QTest::newRow("dot dot") << withPackageUrl(kHost + "/downloads/../secret/" + name) << url
                                 << kInstalled << badPackage;
        QTest::newRow("encoded dot dot")
            << withPackageUrl(kHost + "/downloads/%2e%2e/secret/" + name) << url << kInstalled
            << badPackage;
        QTest::newRow("other last segment")
            << withPackageUrl(kHost + "/downloads/" + expectedName("0.2.1")) << url << kInstalled
            << badPackage;
        // Resolved against the manifest URL this would give the valid address; it is refused
        // because the URL must be absolute.
        QTest::newRow("relative url")
            << withPackageUrl("/downloads/" + name) << url << kInstalled << badPackage;
        QTest::newRow("file name differs")
            << withPackageField("fileName", "tembrel.AppImage") << url << kInstalled << badPackage;
        QTest::newRow("file name of other platform")
            << withPackageField("fileName", "tembrel-0.2.0-windows-x86_64.zip") << url << kInstalled
            << badPackage;
        QTest::newRow("size 0") << withPackageField("size", 0) << url << kInstalled << badPackage;
        // One byte above the limit; the "largest size" row in accepted_data() sits exactly on it
        // with 2147483648.
        QTest::newRow("size over 2 GiB")
            << withPackageField("size", 2147483649.0) << url << kInstalled << badPackage;
        // Cutting off the fraction would turn this into a valid size of 1.
        QTest::newRow("size fractional")
            << withPackageField("size", 1.5) << url << kInstalled << badPackage;
        QTest::newRow("size as text")
            << withPackageField("size", "5") << url << kInstalled << badPackage;
        QTest::newRow("size negative")
            << withPackageField("size", -1) << url << kInstalled << badPackage;
        QTest::newRow("sha256 uppercase")
            << withPackageField("sha256", kSha.toUpper()) << url << kInstalled << badPackage;
        QTest::newRow("sha256 63 digits")
            << withPackageField("sha256", kSha.left(63)) << url << kInstalled << badPackage;
        QTest::newRow("sha256 with line feed")
            << withPackageField("sha256", kSha + "\n") << url << kInstalled << badPackage;
        // A default QJsonValue is null, so the key stays in the object with the value null.
        QTest::newRow("sha256 missing")
            << withPackageField("sha256", QJsonValue()) << url << kInstalled << badPackage;

        // Manifest and package agree in scheme and host here, so the refusal is due to plain http
        // alone.
        const QByteArray plainHttp = manifest({QJsonObject{
            {"version", "0.2.0"},
            {"notes", QJsonArray{}},
            {"assets",
             QJsonObject{{"linux-x86_64", package("0.2.0", "http://updates.example.org")}}}}});
        QTest::newRow("plain http manifest")
            << plainHttp << QUrl("http://updates.example.org/updates/manifest.json") << kInstalled
            << badPackage;
        const QByteArray localhost = manifest({QJsonObject{
            {"version", "0.2.0"},
            {"notes", QJsonArray{}},
            {"assets", QJsonObject{{"linux-x86_64", package("0.2.0", "http://localhost")}}}}});
        QTest::newRow("http on localhost by name")
            << localhost << QUrl("http://localhost/updates/manifest.json") << kInstalled
            << badPackage;
        QTest::newRow("user info on the manifest")
            << withPackageUrl("https://updates.example.org/downloads/" + name)
            << QUrl("https://u:p@updates.example.org/updates/manifest.json") << kInstalled
            << badPackage;

        // The bad package of the newest release is not skipped in favour of
        // an older good one.
        QJsonObject broken = release("0.3.0", {});
        // Replaces the valid assets that release() has put in.
        broken.insert("assets", QJsonObject{{"linux-x86_64",
                                             QJsonObject{{"url", "https://evil.example.org/"}}}});
        QTest::newRow("no fall-back past a bad package")
            << manifest({broken, release("0.2.0", {})}) << url << kInstalled << badPackage;

        QTest::newRow("number as note") << manifest({release("0.2.0", {"a", 5})}) << url
                                        << kInstalled << "Повреждено описание обновления";
        // A newer release without a package here is part of the notes.
        QTest::newRow("broken note above the offered release")
            << manifest({release("0.3.0", {QJsonObject{}}, false), release("0.2.0", {"a"})}) << url
            << kInstalled << "Повреждено описание обновления";
    }

    void refused()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QUrl, manifestUrl);
        QFETCH(QString, installed);
        QFETCH(QString, error);
        UpdateInfo info;
        QString message;
        QVERIFY(!run(bytes, info, message, manifestUrl, installed));
        // Comparing the message, not just the failure, shows that the row was stopped by the rule
        // it is meant for.
        QCOMPARE(message, error);
        QVERIFY(info.version.isEmpty());
    }

    // An empty version means that parse succeeds and has nothing to offer; the notes must then be
    // empty as well.
    void accepted_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QUrl>("manifestUrl");
        QTest::addColumn<QString>("installed");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("notes");

        const QUrl url = kManifestUrl;
        QTest::newRow("empty list") << manifest({}) << url << kInstalled << ""
                                    << "";
        QTest::newRow("only older and equal")
            << manifest({release("0.1.9", {"x"}), release("0.1.8", {})}) << url << kInstalled << ""
            << "";
        QTest::newRow("newer without package")
            << manifest({release("0.2.0", {"x"}, false)}) << url << kInstalled << ""
            << "";
        // Compared as text, "0.10.0" would sort before "0.9.9". The note "old" is absent because
        // 0.9.9 is the installed version.
        QTest::newRow("0.10.0 beats 0.9.9")
            << manifest({release("0.9.9", {"old"}), release("0.10.0", {"new"})}) << url << "0.9.9"
            << "0.10.0"
            << "Версия 0.10.0\n• new\n\n";
        // Listed oldest first, but the notes run from the newest release down. Each release gives
        // a heading, one line per note and an empty line.
        QTest::newRow("example of seven lines")
            << manifest({release("0.2.0", {"C"}), release("0.2.1", {"A", "B"})}) << url
            << kInstalled << "0.2.1"
            << "Версия 0.2.1\n• A\n• B\n\nВерсия 0.2.0\n• C\n\n";
        // 0.3.0 has no package, so 0.2.0 is offered, with the notes of both. The object among the
        // notes of 0.1.0 does no harm: single notes are checked only in releases newer than the
        // installed one.
        QTest::newRow("newest has no linux package")
            << manifest({release("0.3.0", {"D"}, false), release("0.2.0", {"C"}),
                         release("0.1.0", {QJsonObject{}})})
            << url << kInstalled << "0.2.0"
            << "Версия 0.3.0\n• D\n\nВерсия 0.2.0\n• C\n\n";
        QTest::newRow("loopback http")
            << manifest({QJsonObject{
                   {"version", "0.2.0"},
                   {"notes", QJsonArray{}},
                   {"assets",
                    QJsonObject{{"linux-x86_64", package("0.2.0", "http://127.0.0.1:8080")}}}}})
            << QUrl("http://127.0.0.1:8080/updates/manifest.json") << kInstalled << "0.2.0"
            << "Версия 0.2.0\n\n";
        QTest::newRow("loopback ipv6")
            << manifest({QJsonObject{
                   {"version", "0.2.0"},
                   {"notes", QJsonArray{}},
                   {"assets", QJsonObject{{"linux-x86_64", package("0.2.0", "http://[::1]")}}}}})
            << QUrl("http://[::1]/updates/manifest.json") << kInstalled << "0.2.0"
            << "Версия 0.2.0\n\n";
        QTest::newRow("largest size")
            << withPackageField("size", 2147483648.0) << url << kInstalled << "0.2.0"
            << "Версия 0.2.0\n• x\n\n";
        // Written by hand because the helpers cannot add stray keys. The 5 under the other
        // platform shows that only the package of the requested platform is examined.
        QTest::newRow("unknown keys ignored")
            << (QByteArray("{\"schema\":1,\"extra\":true,\"releases\":[{\"version\":\"0.2.0\","
                           "\"notes\":[],\"x\":1,\"assets\":{\"windows-x86_64\":5,\"linux-x86_64\":"
                           "{\"url\":\"https://updates.example.org/downloads/"
                           "tembrel-0.2.0-linux-x86_64.AppImage\",\"sha256\":\"") +
                kSha.toLatin1() +
                QByteArray("\",\"fileName\":\"tembrel-0.2.0-linux-x86_64.AppImage\","
                           "\"size\":7,\"mirror\":\"x\"}}}]}"))
            << url << kInstalled << "0.2.0"
            << "Версия 0.2.0\n\n";
    }

    void accepted()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QUrl, manifestUrl);
        QFETCH(QString, installed);
        QFETCH(QString, version);
        QFETCH(QString, notes);
        UpdateInfo info;
        QString error;
        QVERIFY2(run(bytes, info, error, manifestUrl, installed), qPrintable(error));
        QCOMPARE(info.version, version);
        QCOMPARE(info.notes, notes);
        // Without an offer there is no package to compare.
        if (!version.isEmpty()) {
            QCOMPARE(info.fileName, expectedName(version));
            QCOMPARE(info.url.fileName(), expectedName(version));
            QCOMPARE(info.sha256, kSha);
        }
    }

    void fieldsOfTheSelectedPackage()
    {
        UpdateInfo info;
        QString error;
        // A size unlike the 1048576 of package() proves that the value is taken from the list.
        QVERIFY(run(withPackageField("size", 123456789), info, error));
        QCOMPARE(info.size, qint64(123456789));
        QCOMPARE(info.url, QUrl(kHost + "/downloads/" + expectedName("0.2.0")));
    }

    void windowsPlatformExpectsZip()
    {
        QJsonObject pkg{{"url", kHost + "/downloads/tembrel-0.2.0-windows-x86_64.zip"},
                        {"sha256", kSha},
                        {"fileName", "tembrel-0.2.0-windows-x86_64.zip"},
                        {"size", 10}};
        const QByteArray bytes =
            manifest({QJsonObject{{"version", "0.2.0"},
                                  {"notes", QJsonArray{}},
                                  {"assets", QJsonObject{{"windows-x86_64", pkg}}}}});
        UpdateInfo info;
        QString error;
        // The platform is an argument, so the zip name can be tested on Linux.
        QVERIFY(UpdateClient::parse(bytes, signer.sign(bytes), signer.publicKey(), kManifestUrl,
                                    kInstalled, "windows-x86_64", info, error));
        QCOMPARE(info.version, QStringLiteral("0.2.0"));
        // The same list asked for Linux is valid but offers nothing. info still holds 0.2.0 from
        // the call above, so this also shows that a success without an offer clears it.
        QVERIFY(run(bytes, info, error));
        QVERIFY(info.version.isEmpty());
    }
};

// Runs without a GUI application, so no display is needed. The .moc include below is required
// because the Q_OBJECT class lives in a .cpp file.
QTEST_GUILESS_MAIN(UpdateParseTest)
#include "tst_updateparse.moc"
