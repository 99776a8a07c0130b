/*
 * Runs the application's main window over a data folder and a recordings folder of its own under
 * the test root, and reaches the widgets through their object names. The constructor puts folders,
 * settings and initial rows on disk, and open() then creates the window and clicks through to the
 * journal. The accessors dereference that window, so they work only between open() and close().
 * Rows added meanwhile go through a second Library on the same database file and are read into the
 * table by refresh().
 */
#include "tests/journal/journalrig.h"

#include "app/startup.h"
#include "library/library.h"
#include "tests/support/testpaths.h"

#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QStatusBar>
#include <QTableView>
#include <QTextEdit>
#include <QTimeZone>
#include <QUuid>

namespace tb::test {

namespace {
constexpr int kToneTimeoutMs = 60000;
constexpr auto kLibraryFile = "library.sqlite3";
} // namespace

JournalRig::JournalRig(const QString& name, const QList<Recording>& rows)
    : dataDir(QDir(testRoot()).filePath(name + QStringLiteral("/data"))),
      folder(QDir(testRoot()).filePath(name + QStringLiteral("/calls")))
{
    // The program's own media backend: the other one Qt 6.4 offers hung
    // for good in its decoder when a new file was set while the last one
    // was still being opened.
    chooseMediaBackend();
    QDir().mkpath(dataDir);
    QDir().mkpath(folder);
    // A default-constructed QSettings is located by the organization and application names, so
    // setProgramIdentity() has to run before a rig is built.
    QSettings store;
    store.setValue(QStringLiteral("audio/directory"), folder);
    store.setValue(QStringLiteral("microphone/enabled"), false);
    store.sync();
    if (!rows.isEmpty()) {
        // Scoped to this block, so this Library is destroyed before open() can create a window on
        // the same file.
        Library library(QDir(dataDir).filePath(QLatin1String(kLibraryFile)));
        for (const Recording& rec : rows)
            library.insert(rec);
    }
}

JournalRig::~JournalRig()
{
    close();
}

void JournalRig::open()
{
    // On a repeated call the new window is built before the assignment destroys the old one, so
    // both exist for a moment.
    main = std::make_unique<Window>(dataDir);
    main->show();
    named(QStringLiteral("openJournal"))->click();
}

void JournalRig::close()
{
    // Harmless when no window is open, which lets the destructor follow an explicit close().
    main.reset();
}

void JournalRig::insert(const Recording& rec)
{
    Library library(QDir(dataDir).filePath(QLatin1String(kLibraryFile)));
    library.insert(rec);
}

void JournalRig::addEvent(const QString& id, const QString& kind, const QJsonObject& details)
{
    Library library(QDir(dataDir).filePath(QLatin1String(kLibraryFile)));
    library.event(id, kind, details);
}

void JournalRig::refresh()
{
    // The search field refreshes on every change; typing and erasing a space
    // leaves the filter as it was.
    auto* search = widget<QLineEdit>(QStringLiteral("search"));
    // QLineEdit signals a change only when the text differs, so setting the same text once would
    // do nothing: "abc" goes to "abc " and back.
    const QString text = search->text();
    search->setText(text + QLatin1Char(' '));
    search->setText(text);
}

QDialog* JournalRig::journal() const
{
    return main->findChild<QDialog*>(QStringLiteral("journalWindow"));
}

QTableView* JournalRig::table() const
{
    return journal()->findChild<QTableView*>(QStringLiteral("recordings"));
}

int JournalRig::rowCount() const
{
    return table()->model()->rowCount();
}

int JournalRig::currentRow() const
{
    // Gives -1 when the table has no current row.
    return table()->currentIndex().row();
}

QString JournalRig::headerText(int column) const
{
    return table()->model()->headerData(column, Qt::Horizontal).toString();
}

QTextEdit* JournalRig::details() const
{
    return widget<QTextEdit>(QStringLiteral("details"));
}

QPushButton* JournalRig::named(const QString& objectName) const
{
    return main->findChild<QPushButton*>(objectName);
}

QStringList JournalRig::column(int column) const
{
    QStringList values;
    const QAbstractItemModel* model = table()->model();
    for (int row = 0; row < model->rowCount(); ++row)
        values << model->index(row, column).data().toString();
    return values;
}

int JournalRig::rowOf(const QString& title) const
{
    // Matches the whole title in column 0; the first of several equal titles wins, and a missing
    // one gives -1.
    return int(column(0).indexOf(title));
}

void JournalRig::select(const QString& title)
{
    // For a missing title the row is -1, which selectRow() ignores, so the earlier selection
    // stays.
    table()->selectRow(rowOf(title));
}

QString JournalRig::statusMessage() const
{
    return main->statusBar()->currentMessage();
}

Recording makeRecording(const QString& title, const QString& path, const QString& format,
                        const QString& status, const QDateTime& started, qint64 durationMs)
{
    Recording rec;
    rec.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    rec.title = title;
    rec.path = path;
    rec.format = format;
    rec.timezone = QStringLiteral("Europe/Moscow");
    rec.status = recordingStatusFromText(status);
    rec.started = started;
    // Derived from the duration to keep the row consistent: a start at 10:00:00 with 5000 ms ends
    // at 10:00:05.
    rec.ended = started.addMSecs(durationMs);
    rec.durationMs = durationMs;
    rec.details = QJsonObject{{QStringLiteral("compression"), true}};
    return rec;
}

bool makeTone(const QString& path, double seconds, const QStringList& codec)
{
    // ffmpeg does not create missing folders for its output.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QProcess ffmpeg;
    // The codec arguments stand between input and output, so they apply to the output; without
    // them ffmpeg chooses by the extension of the path.
    ffmpeg.start(
        QStringLiteral("ffmpeg"),
        QStringList{
            QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error"),
            QStringLiteral("-nostdin"), QStringLiteral("-y"), QStringLiteral("-f"),
            QStringLiteral("lavfi"), QStringLiteral("-i"),
            QStringLiteral("sine=frequency=440:sample_rate=48000:duration=%1").arg(seconds)} +
            codec + QStringList{path});
    if (!ffmpeg.waitForFinished(kToneTimeoutMs) || ffmpeg.exitCode() != 0) {
        qWarning() << "ffmpeg failed:" << ffmpeg.readAllStandardError();
        return false;
    }
    return true;
}

bool processHoldsOpen(const QString& path)
{
    // The links under /proc/self/fd hold absolute paths and are compared as text, so a relative
    // path has to be made absolute first.
    const QString wanted = QFileInfo(path).absoluteFilePath();
    const QDir fds(QStringLiteral("/proc/self/fd"));
    const QStringList entries =
        fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        if (QFileInfo(fds.filePath(entry)).symLinkTarget() == wanted)
            return true;
    }
    return false;
}

void setProgramIdentity()
{
    QCoreApplication::setOrganizationName(QStringLiteral("Tembrel"));
    QCoreApplication::setApplicationName(QStringLiteral("Tembrel"));
    qputenv("TB_DISABLE_UPDATE_CHECK", "1");
}

int recordUntilKilled(const QString& dataDir)
{
    // Needs a QApplication and the settings already in place; the event loop then keeps the
    // recording going until the process is killed.
    auto window = std::make_unique<Window>(dataDir);
    window->show();
    window->findChild<QPushButton*>(QStringLiteral("record"))->click();
    return QApplication::exec();
}

} // namespace tb::test
