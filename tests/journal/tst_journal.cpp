/*
 * Drives the call journal window end to end through its real widgets and checks what it shows and
 * what it leaves on disk. A test seeds a rig's library with recordings, opens the window, then
 * finds buttons and fields by object name and clicks or types into them. Answers to dialogs and
 * message boxes are armed before the click that raises them, because the click itself waits for
 * the answer. Results are read back from the table, the details text, the audio files (through
 * ffprobe) and sometimes from the SQLite library opened a second time. Exports and recoveries run
 * in the background, so those tests poll with a long timeout instead of checking at once.
 */
#include "library/library.h"
#include "tests/journal/journalrig.h"
#include "tests/support/messageboxcloser.h"
#include "tests/support/testpaths.h"

#include <QCheckBox>
#include <QDateEdit>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QHeaderView>
#include <QInputDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QScreen>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTableView>
#include <QTextEdit>
#include <QtTest>

using tb::Recording;
using tb::test::JournalRig;
using tb::test::makeRecording;
using tb::test::makeTone;
using tb::test::MessageBoxCloser;
using tb::test::whenShown;

namespace {

// Upper limit for polling a background conversion. The QTRY macros stop as soon as the condition
// holds, so a long limit costs time only when a test fails.
constexpr int kExportTimeoutMs = 30000;

// The actions on the selected call, by object name, and their captions.
const QStringList kActions{QStringLiteral("export"), QStringLiteral("recover"),
                           QStringLiteral("rename"), QStringLiteral("openFolder"),
                           QStringLiteral("delete")};
// Kept in the same order as kActions: the captions are matched to the buttons by index. The
// expected lists in actionsFollowTheRow_data follow the order of kActions too, so reordering it
// means changing both places.
const QStringList kActionCaptions{QStringLiteral("Экспорт аудио…"), QStringLiteral("Восстановить"),
                                  QStringLiteral("Переименовать"), QStringLiteral("Открыть папку"),
                                  QStringLiteral("Удалить")};

// The texts passed here end in "Z", which makes Qt::ISODate yield a UTC time. Without that suffix
// the result would be local time, and the Moscow times expected below would depend on the machine.
QDateTime utc(const QString& text)
{
    return QDateTime::fromString(text, Qt::ISODate);
}

// An unreadable or missing file gives the same empty array as an empty file, so callers compare
// with non-empty content or check the size.
QByteArray contents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// WriteOnly truncates, so earlier content is replaced completely. The result is true only when
// every byte was accepted; the file is closed when the local object goes out of scope.
bool writeFile(const QString& path, const QByteArray& data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

// The length fields of a WAV header as ffmpeg leaves them until the file is finished.
bool clearWavLengths(const QString& path)
{
    QByteArray data = contents(path);
    // 44 bytes is the smallest usual PCM header: 12 for RIFF/WAVE, 24 for the "fmt " chunk and 8
    // for the head of the "data" chunk.
    if (data.size() < 44)
        return false;
    // The chunk is searched for instead of being assumed at offset 36, since a writer may put
    // other chunks, such as LIST, before the samples.
    const qsizetype chunk = data.indexOf("data");
    if (chunk < 0)
        return false;
    // Bytes 4 to 7 hold the RIFF size, and the four bytes after the "data" tag hold the sample
    // size. With the tag at 36 the second call clears bytes 40 to 43. Both replacements are as
    // long as what they replace, so no sample moves.
    data.replace(4, 4, QByteArray(4, '\0'));
    data.replace(chunk + 4, 4, QByteArray(4, '\0'));
    return writeFile(path, data);
}

// Asks ffprobe for key=value lines and cuts out the number after "duration=", whose nine
// characters are skipped by the + 9. From "duration=2.006500" and a newline it returns 2.0065.
// When there is no such line, for example because ffprobe could not start, it returns -1, which
// lies far outside the tolerances the tests allow.
double probeSeconds(const QString& path)
{
    QProcess probe;
    probe.start(QStringLiteral("ffprobe"),
                {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
                 QStringLiteral("format=duration:stream=codec_name"), QStringLiteral("-of"),
                 QStringLiteral("default=nw=1"), path});
    probe.waitForFinished();
    const QString out = QString::fromUtf8(probe.readAllStandardOutput());
    const qsizetype at = out.indexOf(QStringLiteral("duration="));
    return at < 0 ? -1 : out.mid(at + 9).section(QLatin1Char('\n'), 0, 0).toDouble();
}

// Codec name of the first audio stream. nk=1 drops the key, so the output is just the name and a
// newline, which trimmed() removes. A file that cannot be probed gives an empty string, which
// matches none of the codecs expected of a written file.
QString probeCodec(const QString& path)
{
    QProcess probe;
    probe.start(QStringLiteral("ffprobe"),
                {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-select_streams"),
                 QStringLiteral("a:0"), QStringLiteral("-show_entries"),
                 QStringLiteral("stream=codec_name"), QStringLiteral("-of"),
                 QStringLiteral("default=nw=1:nk=1"), path});
    probe.waitForFinished();
    return QString::fromUtf8(probe.readAllStandardOutput()).trimmed();
}

// Answers the save dialog with a typed name and a chosen filter.
void answerSaveDialog(const QString& path, const QString& filter, QString* suggested = nullptr,
                      QString* preselected = nullptr)
{
    // The lambda runs after this function has returned, so the path and filter are captured by
    // value. The two output pointers are copied as pointers: the strings behind them must live
    // until the dialog has been answered.
    whenShown<QFileDialog>([=](QFileDialog* dialog) {
        // The dialog's own suggestion and filter are read first, because the lines below overwrite
        // both.
        if (suggested && !dialog->selectedFiles().isEmpty())
            *suggested = dialog->selectedFiles().constFirst();
        if (preselected)
            *preselected = dialog->selectedNameFilter();
        dialog->selectNameFilter(filter);
        dialog->setDirectory(QFileInfo(path).absolutePath());
        // Typed by hand: the dialog adds no extension of its own.
        dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))
            ->setText(QFileInfo(path).fileName());
        // Queued, so that the dialog closes from its own event loop after this callback has
        // finished with it.
        QMetaObject::invokeMethod(dialog, &QDialog::accept, Qt::QueuedConnection);
    });
}

// Drops the library's tables under the running window, so that its next
// read or write fails inside the database.
bool breakLibrary(const QString& dataDir)
{
    // A connection name of its own keeps this access apart from the connection the window is using
    // on the same file.
    const QString name = QStringLiteral("breaker");
    bool ok = false;
    {
        // The inner scope destroys the QSqlDatabase handle and the temporary queries before
        // removeDatabase() runs. Qt warns that the connection is still in use if a handle outlives
        // that call.
        QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        database.setDatabaseName(QDir(dataDir).filePath(QStringLiteral("library.sqlite3")));
        // The && chain stops at the first failure, so true means that the file was opened and both
        // tables are gone.
        ok = database.open() && QSqlQuery(database).exec(QStringLiteral("DROP TABLE events")) &&
             QSqlQuery(database).exec(QStringLiteral("DROP TABLE recordings"));
        database.close();
    }
    QSqlDatabase::removeDatabase(name);
    return ok;
}

// Stands in for the desktop's file manager. QDesktopServices calls the handler by method name, so
// the class needs Q_OBJECT and open() must be invokable.
class FolderOpener : public QObject
{
    Q_OBJECT

public:
    // Holds the requests in order of arrival. The test compares the complete list, so a folder
    // opened twice would fail as well as one not opened.
    QList<QUrl> urls;
    Q_INVOKABLE void open(const QUrl& url) { urls << url; }
};

} // namespace

// Qt Test runs the private slots in the order they are declared. A slot whose name ends in _data
// fills a table, and its partner runs once for each row with a new rig. QVERIFY and QCOMPARE
// return from the slot on failure, so whatever must be undone has to happen before them or in a
// scope guard.
class JournalTest : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this once before the other slots. QStandardPaths builds application locations
    // from the organization and application names, so they are set before the first rig exists;
    // the environment variable likewise has to be there before a window starts.
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("Tembrel"));
        QCoreApplication::setApplicationName(QStringLiteral("Tembrel"));
        qputenv("TB_DISABLE_UPDATE_CHECK", "1");
    }

    // With no recordings there is no selected row, so the actions and the playback controls must
    // be present but disabled, the details empty and the export widgets hidden.
    void emptyLibraryOffersNothing()
    {
        JournalRig rig(QStringLiteral("empty"));
        rig.open();
        QDialog* journal = rig.journal();
        QVERIFY(journal);
        QVERIFY(journal->isVisible());
        QCOMPARE(journal->windowTitle(), QStringLiteral("Журнал созвонов — Tembrel"));
        QVERIFY(journal->windowFlags().testFlag(Qt::Window));
        // A window with this attribute takes part in Qt's decision to quit when the last window
        // closes. The journal must not, since closing it is meant to leave the program running.
        QVERIFY(!journal->testAttribute(Qt::WA_QuitOnClose));
        // As small as 840×580, unless the screen has less room than that.
        QCOMPARE(journal->minimumSize(),
                 QSize(840, 580).boundedTo(journal->screen()->availableSize() * 0.9));

        QTableView* table = rig.table();
        QCOMPARE(rig.rowCount(), 0);
        QCOMPARE(table->model()->columnCount(), 6);
        QStringList headers;
        for (int column = 0; column < 6; ++column)
            headers << rig.headerText(column);
        // The inner parentheses are needed: the preprocessor would otherwise split the braced list
        // at its commas into extra macro arguments.
        QCOMPARE(headers, (QStringList{QStringLiteral("Название"), QStringLiteral("Начало созвона"),
                                       QStringLiteral("Окончание"), QStringLiteral("Длительность"),
                                       QStringLiteral("Формат"), QStringLiteral("Состояние")}));
        QVERIFY(!table->verticalHeader()->isVisible());

        // Names and captions are paired by index. The '&' that marks a keyboard mnemonic is
        // removed before comparing, so the captions in the table are free of it.
        for (qsizetype i = 0; i < kActions.size(); ++i) {
            const QString& action = kActions.at(i);
            QVERIFY2(rig.named(action), qPrintable(action));
            QCOMPARE(rig.named(action)->text().remove(QLatin1Char('&')), kActionCaptions.at(i));
            QVERIFY2(!rig.named(action)->isEnabled(), qPrintable(action));
        }
        for (const char* name :
             {"playbackBack", "playbackPlay", "playbackPause", "playbackForward"})
            QVERIFY2(!rig.named(QLatin1String(name))->isEnabled(), name);
        QVERIFY(!journal->findChild<QWidget*>(QStringLiteral("playbackSeek"))->isEnabled());
        QVERIFY(rig.details()->toPlainText().isEmpty());
        QVERIFY(rig.details()->isReadOnly());
        QVERIFY(!rig.widget<QProgressBar>(QStringLiteral("exportProgress"))->isVisible());
        QCOMPARE(rig.named(QStringLiteral("cancelExport"))->text().remove(QLatin1Char('&')),
                 QStringLiteral("Отменить экспорт"));
        QVERIFY(!rig.named(QStringLiteral("cancelExport"))->isVisible());
        QCOMPARE(journal->findChild<QLabel*>(QStringLiteral("playbackPosition"))->text(),
                 QStringLiteral("00:00:00 / 00:00:00"));

        // Closing the journal leaves the application running.
        journal->close();
        QVERIFY(rig.window()->isVisible());
    }

    // The older call is inserted first and expected last, which shows that the list is sorted by
    // start, newest first, and not by order of insertion.
    void rowsShowTheLibrary()
    {
        JournalRig rig(QStringLiteral("rows"));
        const QString ready = rig.folder + QStringLiteral("/ready.opus");
        QVERIFY(makeTone(ready, 1));
        // 3723000 ms is 1 h 2 min 3 s, shown as 01:02:03. The start of 09:30:00 UTC is 12:30:00 in
        // Moscow, and adding the length gives the end at 13:32:03.
        Recording older = makeRecording(QStringLiteral("Планёрка"), ready, QStringLiteral("opus"),
                                        QStringLiteral("ready"),
                                        utc(QStringLiteral("2026-03-01T09:30:00Z")), 3723000);
        // The file does not exist and the status is failed, yet the row must still be listed.
        // 21:15:07 UTC plus three hours passes midnight, so the date shown is the 3rd, not the
        // 2nd.
        Recording newer = makeRecording(QStringLiteral("Созвон с клиентом"),
                                        rig.folder + QStringLiteral("/gone.mp3"),
                                        QStringLiteral("mp3"), QStringLiteral("failed"),
                                        utc(QStringLiteral("2026-03-02T21:15:07Z")), 61000);
        // An invalid end time stands for a call without a known end. The end column then shows a
        // dash, while the duration of 61000 ms still appears as 00:01:01.
        newer.ended = QDateTime();
        rig.insert(older);
        rig.insert(newer);
        rig.open();

        QCOMPARE(rig.column(0), (QStringList{newer.title, older.title}));
        // Times are shown in the recording's own zone, whatever the system's.
        QCOMPARE(rig.column(1), (QStringList{QStringLiteral("03.03.2026 00:15:07 MSK"),
                                             QStringLiteral("01.03.2026 12:30:00 MSK")}));
        QCOMPARE(rig.column(2),
                 (QStringList{QStringLiteral("—"), QStringLiteral("01.03.2026 13:32:03 MSK")}));
        QCOMPARE(rig.column(3),
                 (QStringList{QStringLiteral("00:01:01"), QStringLiteral("01:02:03")}));
        QCOMPARE(rig.column(4), (QStringList{QStringLiteral("MP3"), QStringLiteral("OPUS")}));
        QCOMPARE(rig.column(5), (QStringList{QStringLiteral("Ошибка"), QStringLiteral("Готово")}));
        // The newest call is selected when nothing was.
        QCOMPARE(rig.currentRow(), 0);
        // Cells cannot be edited in place; a title changes through the rename dialog, which trims
        // it and rejects blanks.
        QCOMPARE(rig.table()->editTriggers(), QAbstractItemView::NoEditTriggers);
    }

    // Maps the stored status word to the text in the last column.
    void statusTexts_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("shown");
        QTest::newRow("ready") << "ready"
                               << "Готово";
        QTest::newRow("recording") << "recording"
                                   << "Запись";
        QTest::newRow("paused") << "paused"
                                << "Пауза";
        QTest::newRow("interrupted") << "interrupted"
                                     << "Нуждается в восстановлении";
        QTest::newRow("failed") << "failed"
                                << "Ошибка";
        QTest::newRow("starting") << "starting"
                                  << "Подготовка";
        // A status word the journal has no text for is shown like "starting" instead of as a raw
        // word or an empty cell.
        QTest::newRow("unknown") << "finalizing"
                                 << "Подготовка";
    }

    // The rig is opened on an empty library first, and refresh() then makes the journal read the
    // new row.
    void statusTexts()
    {
        QFETCH(QString, status);
        QFETCH(QString, shown);
        JournalRig rig(QStringLiteral("status-") + QLatin1String(QTest::currentDataTag()));
        rig.open();
        // Added after start-up, so the library has not marked it interrupted.
        rig.insert(makeRecording(QStringLiteral("Звонок"), rig.folder + QStringLiteral("/x.opus"),
                                 QStringLiteral("opus"), status, QDateTime::currentDateTimeUtc()));
        rig.refresh();
        QCOMPARE(rig.column(5), QStringList{shown});
    }

    // Follows one selection through a chain of filter changes. Each step starts from the state the
    // previous one left, so the order matters. The checks come straight after each change without
    // waiting, which requires the list to be rebuilt inside the widget's change signal.
    void searchAndDateKeepTheSelection()
    {
        JournalRig rig(QStringLiteral("filter"));
        // 21:30 UTC on the 4th is already the 5th in Moscow.
        rig.insert(makeRecording(QStringLiteral("Утренний стендап"), QString(),
                                 QStringLiteral("opus"), QStringLiteral("ready"),
                                 utc(QStringLiteral("2026-05-04T06:00:00Z"))));
        rig.insert(makeRecording(QStringLiteral("Вечерний стендап"), QString(),
                                 QStringLiteral("opus"), QStringLiteral("ready"),
                                 utc(QStringLiteral("2026-05-04T21:30:00Z"))));
        rig.insert(makeRecording(QStringLiteral("Ретро"), QString(), QStringLiteral("opus"),
                                 QStringLiteral("ready"),
                                 utc(QStringLiteral("2026-05-05T10:00:00Z"))));
        rig.open();
        QCOMPARE(rig.rowCount(), 3);

        // Three calls are listed newest first, so this one is in row 2 before any filter is set.
        rig.select(QStringLiteral("Утренний стендап"));
        QVERIFY(rig.details()->toPlainText().contains(QStringLiteral("04.05.2026 09:00:00 MSK")));

        auto* search = rig.widget<QLineEdit>(QStringLiteral("search"));
        QCOMPARE(search->placeholderText(), QStringLiteral("Поиск по названию"));
        // Capitals against lower-case titles prove that the search ignores case for Cyrillic too.
        // SQLite's built-in LIKE folds only ASCII letters, so a plain LIKE would find nothing
        // here.
        search->setText(QStringLiteral("СТЕНДАП"));
        QCOMPARE(rig.column(0), (QStringList{QStringLiteral("Вечерний стендап"),
                                             QStringLiteral("Утренний стендап")}));
        // The selection follows the call, not the row number: the same call moves from row 2 to
        // row 1 when the third title drops out.
        QCOMPARE(rig.currentRow(), rig.rowOf(QStringLiteral("Утренний стендап")));
        // Six selected cells are one full row of the six columns, so exactly one call is selected.
        QCOMPARE(rig.table()->selectionModel()->selectedIndexes().size(), 6);

        auto* dateCheck = rig.widget<QCheckBox>(QStringLiteral("dateFilter"));
        auto* dateEdit = rig.widget<QDateEdit>(QStringLiteral("date"));
        QCOMPARE(dateCheck->text().remove(QLatin1Char('&')), QStringLiteral("Дата"));
        QVERIFY(!dateEdit->isEnabled());
        QCOMPARE(dateEdit->date(), QDate::currentDate());
        dateEdit->setDate(QDate(2026, 5, 5));
        // Without the check box the date does not filter.
        QCOMPARE(rig.rowCount(), 2);
        // Now both filters apply. Of the two calls on 5 May in Moscow time only the evening
        // stand-up also matches the search, and its stored date is still the 4th in UTC.
        dateCheck->setChecked(true);
        QVERIFY(dateEdit->isEnabled());
        QCOMPARE(rig.column(0), QStringList{QStringLiteral("Вечерний стендап")});
        // The selected call is not listed: the first row takes its place.
        QCOMPARE(rig.currentRow(), 0);
        QVERIFY(rig.details()->toPlainText().contains(QStringLiteral("05.05.2026 00:30:00 MSK")));

        // With the search gone, the other call of 5 May comes back above the selected one, which
        // moves from row 0 to row 1 and stays selected.
        search->clear();
        QCOMPARE(rig.column(0),
                 (QStringList{QStringLiteral("Ретро"), QStringLiteral("Вечерний стендап")}));
        QCOMPARE(rig.currentRow(), rig.rowOf(QStringLiteral("Вечерний стендап")));

        // Only the morning call falls on 4 May, so it becomes the selection by taking the first
        // row. It keeps that selection below, when all three calls are listed again.
        dateEdit->setDate(QDate(2026, 5, 4));
        QCOMPARE(rig.column(0), QStringList{QStringLiteral("Утренний стендап")});
        dateCheck->setChecked(false);
        QCOMPARE(rig.rowCount(), 3);
        QVERIFY(!dateEdit->isEnabled());
        QCOMPARE(rig.currentRow(), rig.rowOf(QStringLiteral("Утренний стендап")));

        // When nothing matches, no earlier selection may linger: the details are cleared and the
        // actions disabled, as in an empty library.
        search->setText(QStringLiteral("нет такого"));
        QCOMPARE(rig.rowCount(), 0);
        QVERIFY(rig.details()->toPlainText().isEmpty());
        for (const QString& action : kActions)
            QVERIFY2(!rig.named(action)->isEnabled(), qPrintable(action));
    }

    // The microphone's cleaning as the call had it; calls from before it
    // existed say nothing of it.
    void detailsSayWhichCleaningTheMicrophoneHad_data()
    {
        QTest::addColumn<QJsonObject>("details");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("echo only")
            << QJsonObject{{QStringLiteral("echoCancellation"), true},
                           {QStringLiteral("noiseSuppression"), false}}
            << QStringList{QStringLiteral("Подавление эха динамиков: включено"),
                           QStringLiteral("Подавление шума: выключено")};
        QTest::newRow("noise only")
            << QJsonObject{{QStringLiteral("echoCancellation"), false},
                           {QStringLiteral("noiseSuppression"), true}}
            << QStringList{QStringLiteral("Подавление эха динамиков: выключено"),
                           QStringLiteral("Подавление шума: включено")};
        // With neither key stored the journal must leave both lines out, because a missing value
        // is not the same as "switched off".
        QTest::newRow("older call") << QJsonObject{} << QStringList{};
    }

    void detailsSayWhichCleaningTheMicrophoneHad()
    {
        QFETCH(QJsonObject, details);
        QFETCH(QStringList, lines);
        JournalRig rig(QStringLiteral("cleaning"));
        Recording rec =
            makeRecording(QStringLiteral("Созвон"), rig.folder + QStringLiteral("/a.opus"),
                          QStringLiteral("opus"), QStringLiteral("done"),
                          utc(QStringLiteral("2026-01-10T08:00:00Z")), 10000);
        rec.details = details;
        rig.insert(rec);
        rig.open();
        const QStringList shown = rig.details()->toPlainText().split(QLatin1Char('\n'));
        // Keeps just the lines about cleaning, so the test does not depend on the other details.
        // The filter preserves order, and so the order of the two lines is checked as well.
        const QStringList cleaning =
            shown.filter(QRegularExpression(QStringLiteral("^Подавление ")));
        QCOMPARE(cleaning, lines);
    }

    // Checks the complete details text: four lines from the recording itself, then one for each
    // event in the order they were added.
    void detailsListStartParametersAndEvents()
    {
        JournalRig rig(QStringLiteral("details"));
        Recording rec =
            makeRecording(QStringLiteral("Созвон"), rig.folder + QStringLiteral("/a.opus"),
                          QStringLiteral("opus"), QStringLiteral("failed"),
                          utc(QStringLiteral("2026-01-10T08:00:00Z")), 10000);
        // The compressor is stored as a boolean and shown in words, and the error text gets a line
        // of its own. No cleaning keys are given, so the total of six lines below also shows that
        // nothing is printed for them.
        rec.details = QJsonObject{{QStringLiteral("compression"), false},
                                  {QStringLiteral("error"), QStringLiteral("Диск заполнен")}};
        rig.insert(rec);
        // A change of source made as a fallback: the line names the old and the new source and
        // adds a note for the fallback. The preferred source is stored but not shown.
        const QJsonObject switched{{QStringLiteral("from"), QStringLiteral("speakers")},
                                   {QStringLiteral("to"), QStringLiteral("headset")},
                                   {QStringLiteral("preferred"), QStringLiteral("speakers")},
                                   {QStringLiteral("fallback"), true}};
        rig.addEvent(rec.id, QStringLiteral("source"), switched);
        // An error event without a message must give the bare word, with no colon after it.
        rig.addEvent(rec.id, QStringLiteral("error"), QJsonObject());
        rig.open();

        const QStringList lines = rig.details()->toPlainText().split(QLatin1Char('\n'));
        QCOMPARE(lines.size(), 6);
        QCOMPARE(lines.at(0), QStringLiteral("Начало: 10.01.2026 11:00:00 MSK   Окончание: "
                                             "10.01.2026 11:00:10 MSK"));
        QCOMPARE(lines.at(1), QStringLiteral("Файл: ") + rec.path);
        QCOMPARE(lines.at(2), QStringLiteral("Компрессор: выключен"));
        QCOMPARE(lines.at(3), QStringLiteral("Ошибка: Диск заполнен"));

        // Event times are the library's; each is shown in the recording's zone.
        tb::Library library(QDir(rig.dataDir).filePath(QStringLiteral("library.sqlite3")));
        const QJsonArray events = library.events(rec.id);
        // The event got its time when the rig stored it, so the expected clock time cannot be
        // written down in advance. It is read back from the library and converted to Moscow time,
        // the zone of the recording.
        const QDateTime at = QDateTime::fromString(
            events.at(0).toObject().value(QStringLiteral("at")).toString(), Qt::ISODateWithMs);
        const QString when =
            at.toTimeZone(QTimeZone("Europe/Moscow")).toString(QStringLiteral("HH:mm:ss"));
        QCOMPARE(lines.at(4), when + QStringLiteral(" · Источник: speakers → headset (резерв)"));
        QVERIFY(lines.at(5).endsWith(QStringLiteral(" · Ошибка")));
        // The library keeps what was written.
        QCOMPARE(events.at(0).toObject().value(QStringLiteral("details")).toObject(), switched);
    }

    // One event for each case of the wording. The JSON is given as text so that a row reads just
    // like the stored details.
    void eventLines_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QByteArray>("details");
        QTest::addColumn<QString>("line");
        // An empty "from" means that there was no earlier source, so no arrow is drawn.
        QTest::newRow("first source")
            << "source" << QByteArray(R"({"from":"","to":"speakers"})") << "Источник: speakers";
        // The presence of the "microphone" key turns a source event into a microphone line; the id
        // is left out of the text.
        QTest::newRow("microphone")
            << "source" << QByteArray(R"({"microphone":"Гарнитура","id":"mic","fallback":false})")
            << "Микрофон: Гарнитура";
        QTest::newRow("pause") << "pause" << QByteArray("{}") << "Пауза";
        QTest::newRow("resume") << "resume" << QByteArray("{}") << "Продолжение записи";
        QTest::newRow("error") << "error" << QByteArray(R"({"message":"Диск заполнен"})")
                               << "Ошибка: Диск заполнен";
        QTest::newRow("recovered") << "recovered" << QByteArray(R"({"partial":"/a.opus.part"})")
                                   << "Восстановлена из файла /a.opus.part";
        // A kind without wording of its own is not dropped: its name and its details as compact
        // JSON are shown.
        QTest::newRow("unknown kind")
            << "mark" << QByteArray(R"({"text":"итог"})") << R"(mark · {"text":"итог"})";
    }

    void eventLines()
    {
        QFETCH(QString, kind);
        QFETCH(QByteArray, details);
        QFETCH(QString, line);
        JournalRig rig(QStringLiteral("event-") + QString::fromLatin1(QTest::currentDataTag()));
        const Recording rec =
            makeRecording(QStringLiteral("Созвон"), rig.folder + QStringLiteral("/a.opus"),
                          QStringLiteral("opus"), QStringLiteral("ready"),
                          utc(QStringLiteral("2026-01-10T08:00:00Z")), 10000);
        rig.insert(rec);
        rig.addEvent(rec.id, kind, QJsonDocument::fromJson(details).object());
        rig.open();
        const QStringList lines = rig.details()->toPlainText().split(QLatin1Char('\n'));
        // The recording has a single event, so its line is the last one. Only the end is compared,
        // because the line starts with the time at which the event was stored; the separator makes
        // sure the text begins right after it.
        QVERIFY2(lines.constLast().endsWith(QStringLiteral(" · ") + line),
                 qPrintable(lines.constLast()));
    }

    void actionsFollowTheRow_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("fileExists");
        // export, recover, rename, open folder, delete, play
        QTest::addColumn<QList<bool>>("enabled");
        // A finished call has nothing to recover, so the second value is false even though the
        // file is there.
        QTest::newRow("ready") << "ready" << true
                               << QList<bool>{true, false, true, true, true, true};
        QTest::newRow("interrupted")
            << "interrupted" << true << QList<bool>{true, true, true, true, true, true};
        QTest::newRow("failed") << "failed" << true
                                << QList<bool>{true, true, true, true, true, true};
        // Without the file, export, recovery and playback make no sense. Renaming, opening the
        // folder and deleting remain, so that the entry can still be tidied up.
        QTest::newRow("ready, file missing")
            << "ready" << false << QList<bool>{false, false, true, true, true, false};
        QTest::newRow("interrupted, file missing")
            << "interrupted" << false << QList<bool>{false, false, true, true, true, false};
    }

    void actionsFollowTheRow()
    {
        QFETCH(QString, status);
        QFETCH(bool, fileExists);
        QFETCH(QList<bool>, enabled);
        // The row tags contain spaces and commas. Their hash gives the rig a plain name that still
        // differs from row to row.
        JournalRig rig(
            QStringLiteral("actions-%1").arg(qHash(QLatin1String(QTest::currentDataTag()))));
        const QString path = rig.folder + QStringLiteral("/call.opus");
        // The content is not playable on purpose: the buttons depend on the status and on the file
        // being there, not on whether it can be decoded.
        if (fileExists)
            QVERIFY(writeFile(path, "not really audio"));
        rig.insert(makeRecording(QStringLiteral("Звонок"), path, QStringLiteral("opus"), status,
                                 QDateTime::currentDateTimeUtc()));
        rig.open();
        QList<bool> actual;
        for (const QString& action : kActions)
            actual << rig.named(action)->isEnabled();
        // Play is not part of kActions, so it is added last, matching the sixth value of each
        // expected list.
        actual << rig.named(QStringLiteral("playbackPlay"))->isEnabled();
        QCOMPARE(actual, enabled);
    }

    void openFolderUsesTheDesktop_data()
    {
        QTest::addColumn<bool>("opens");
        QTest::newRow("folder viewer") << true;
        // The offscreen desktop, like one without a file manager, opens nothing.
        QTest::newRow("nothing opens folders") << false;
    }

    void openFolderUsesTheDesktop()
    {
        QFETCH(bool, opens);
        JournalRig rig(opens ? QStringLiteral("folder") : QStringLiteral("folder-fails"));
        rig.insert(makeRecording(QStringLiteral("Звонок"),
                                 rig.folder + QStringLiteral("/x.opus.part"),
                                 QStringLiteral("opus"), QStringLiteral("interrupted"),
                                 QDateTime::currentDateTimeUtc()));
        FolderOpener opener;
        // Registered for the "file" scheme, so the request reaches the opener instead of the
        // desktop. In the other row no handler is set and the real desktop service gets the call.
        if (opens)
            QDesktopServices::setUrlHandler(QStringLiteral("file"), &opener, "open");
        rig.open();
        MessageBoxCloser closer;
        rig.named(QStringLiteral("openFolder"))->click();
        // The handler applies to the whole process. It is removed before the first comparison,
        // since a failed one would leave the slot with the handler still in place.
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        // The folder itself is opened, not the recording. The recording's file is never created
        // here, so the action must work without it.
        QCOMPARE(opener.urls, opens ? QList<QUrl>{QUrl::fromLocalFile(rig.folder)} : QList<QUrl>{});
        // Success is silent; a failure gives exactly one box, which names the folder so that the
        // user can find it by hand.
        QCOMPARE(closer.boxes.size(), opens ? 0 : 1);
        if (!opens) {
            QCOMPARE(closer.boxes.at(0).title, QStringLiteral("Открыть папку"));
            QVERIFY(closer.boxes.at(0).text.contains(rig.folder));
        }
    }

    void rename_data()
    {
        QTest::addColumn<bool>("accept");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("title");
        QTest::newRow("accepted, trimmed") << true << "  Итоги квартала  "
                                           << "Итоги квартала";
        // A title of spaces is empty after trimming. Accepting it keeps the old title and must not
        // store a blank one.
        QTest::newRow("blank") << true << "   "
                               << "Старое название";
        QTest::newRow("cancelled") << false << "Новое"
                                   << "Старое название";
    }

    void rename()
    {
        QFETCH(bool, accept);
        QFETCH(QString, answer);
        QFETCH(QString, title);
        JournalRig rig(
            QStringLiteral("rename-%1").arg(qHash(QLatin1String(QTest::currentDataTag()))));
        // A missing file does not stop a rename.
        rig.insert(makeRecording(
            QStringLiteral("Старое название"), rig.folder + QStringLiteral("/missing.opus"),
            QStringLiteral("opus"), QStringLiteral("ready"), QDateTime::currentDateTimeUtc()));
        rig.open();
        QString shownTitle, label, initial;
        // Capturing by reference works because click() is expected to return only after the dialog
        // has closed; the strings are compared right after it.
        whenShown<QInputDialog>([&](QInputDialog* dialog) {
            shownTitle = dialog->windowTitle();
            label = dialog->labelText();
            initial = dialog->textValue();
            dialog->setTextValue(answer);
            QMetaObject::invokeMethod(dialog, accept ? &QDialog::accept : &QDialog::reject,
                                      Qt::QueuedConnection);
        });
        rig.named(QStringLiteral("rename"))->click();
        QCOMPARE(shownTitle, QStringLiteral("Название созвона"));
        QCOMPARE(label, QStringLiteral("Название"));
        QCOMPARE(initial, QStringLiteral("Старое название"));
        QCOMPARE(rig.column(0), QStringList{title});
        QCOMPARE(rig.currentRow(), 0);
        // The window is closed before the library is opened again, so the title found there was
        // really stored and not just displayed.
        rig.close();
        tb::Library library(QDir(rig.dataDir).filePath(QStringLiteral("library.sqlite3")));
        QCOMPARE(library.list(QString(), QDate()).constFirst().title, title);
    }

    void deleteRemovesFileRowAndEvents_data()
    {
        QTest::addColumn<bool>("byKey");
        QTest::newRow("button") << false;
        QTest::newRow("Delete key") << true;
    }

    void deleteRemovesFileRowAndEvents()
    {
        QFETCH(bool, byKey);
        JournalRig rig(byKey ? QStringLiteral("delete-key") : QStringLiteral("delete"));
        const QString kept = rig.folder + QStringLiteral("/kept.opus");
        const QString doomed = rig.folder + QStringLiteral("/doomed.opus");
        // The two files differ in name and content only, which lets the test see that the deletion
        // touches the selected call and no other.
        QVERIFY(writeFile(kept, "a"));
        QVERIFY(writeFile(doomed, "b"));
        Recording first =
            makeRecording(QStringLiteral("Оставить"), kept, QStringLiteral("opus"),
                          QStringLiteral("ready"), utc(QStringLiteral("2026-02-01T10:00:00Z")));
        Recording second =
            makeRecording(QStringLiteral("Удалить это"), doomed, QStringLiteral("opus"),
                          QStringLiteral("ready"), utc(QStringLiteral("2026-02-02T10:00:00Z")));
        rig.insert(first);
        rig.insert(second);
        rig.addEvent(second.id, QStringLiteral("pause"), QJsonObject());
        rig.open();
        rig.select(second.title);
        // Raises the same question either by the button or by the Delete key, so both ways go
        // through identical checks.
        const auto askToDelete = [&] {
            if (!byKey) {
                rig.named(QStringLiteral("delete"))->click();
                return;
            }
            // The box of the previous question may still hold the activation.
            rig.journal()->activateWindow();
            QVERIFY(QTest::qWaitForWindowActive(rig.journal()));
            // The key is handled where the table has the focus, and a widget gets the focus only
            // in an active window. That is why activation is awaited first.
            rig.table()->setFocus();
            QTest::keyClick(rig.table(), Qt::Key_Delete);
        };

        {
            // Each question has its own closer, so its list counts just the boxes of that question
            // and an answer cannot carry over to the next.
            MessageBoxCloser closer;
            closer.queueAnswer(QMessageBox::No);
            askToDelete();
            QCOMPARE(closer.boxes.size(), 1);
            QCOMPARE(closer.boxes.at(0).title, QStringLiteral("Удалить запись"));
            QCOMPARE(closer.boxes.at(0).text,
                     QStringLiteral("Удалить «Удалить это» и её аудиофайл?"));
            // Answering No must change nothing: both rows and the file are still there.
            QCOMPARE(rig.rowCount(), 2);
            QVERIFY(QFile::exists(doomed));
        }
        {
            MessageBoxCloser closer;
            closer.queueAnswer(QMessageBox::Yes);
            askToDelete();
            QCOMPARE(closer.boxes.size(), 1);
        }
        QVERIFY(!QFile::exists(doomed));
        QVERIFY(QFile::exists(kept));
        QCOMPARE(rig.column(0), QStringList{first.title});
        // After the selected row has gone, the remaining call becomes the current one, so the
        // details and actions do not refer to a deleted recording.
        QCOMPARE(rig.currentRow(), 0);
        // Read through a second connection while the window is still open, so the deletion must
        // already be committed. The event added above has to disappear with its recording.
        tb::Library library(QDir(rig.dataDir).filePath(QStringLiteral("library.sqlite3")));
        QVERIFY(library.events(second.id).isEmpty());
    }

    void deleteThatCannotRemoveTheFileKeepsTheRow()
    {
        JournalRig rig(QStringLiteral("undeletable"));
        // A folder that is not empty cannot be removed as a file, whoever runs the test.
        const QString path = rig.folder + QStringLiteral("/stuck.opus");
        // Creates a folder with the recording's file name and another folder inside it.
        QVERIFY(QDir().mkpath(path + QStringLiteral("/inside")));
        rig.insert(makeRecording(QStringLiteral("Не удаляется"), path, QStringLiteral("opus"),
                                 QStringLiteral("ready"), QDateTime::currentDateTimeUtc()));
        rig.open();
        MessageBoxCloser closer;
        closer.queueAnswer(QMessageBox::Yes);
        rig.named(QStringLiteral("delete"))->click();
        // The first box is the question and the second the report of the failure. Polling allows
        // the report to arrive after the click has returned.
        QTRY_COMPARE(closer.boxes.size(), 2);
        QCOMPARE(closer.boxes.at(1).title, QStringLiteral("Tembrel"));
        QCOMPARE(closer.boxes.at(1).text, QStringLiteral("Не удалось удалить аудиофайл"));
        QCOMPARE(closer.boxes.at(1).icon, QMessageBox::Warning);
        // The row stays while the file does. Otherwise the audio would remain on disk with nothing
        // in the journal pointing to it.
        QCOMPARE(rig.column(0), QStringList{QStringLiteral("Не удаляется")});
        rig.close();
        tb::Library library(QDir(rig.dataDir).filePath(QStringLiteral("library.sqlite3")));
        QCOMPARE(library.list(QString(), QDate()).size(), 1);
    }

    void libraryFailureInAHandlerIsFatal_data()
    {
        QTest::addColumn<QString>("action");
        QTest::newRow("search") << "search";
        QTest::newRow("rename") << "rename";
        QTest::newRow("delete") << "delete";
    }

    // The tables vanish while the journal is open, and the next action then fails inside a signal
    // handler. The error must reach the window's fatal handler once, instead of being lost or
    // escaping into the event loop.
    void libraryFailureInAHandlerIsFatal()
    {
        QFETCH(QString, action);
        JournalRig rig(QStringLiteral("fatal-") + action);
        const QString path = rig.folder + QStringLiteral("/call.opus");
        QVERIFY(writeFile(path, "a"));
        rig.insert(makeRecording(QStringLiteral("Звонок"), path, QStringLiteral("opus"),
                                 QStringLiteral("ready"), QDateTime::currentDateTimeUtc()));
        QStringList fatal;
        tb::Window::setFatalHandler([&fatal](const QString& message) { fatal << message; });
        // The handler is global and refers to the local list. The guard is declared after the
        // list, so it is destroyed first and resets the handler before the list goes, also when a
        // check fails and returns early.
        const auto restore = qScopeGuard([] { tb::Window::setFatalHandler({}); });
        rig.open();
        // Done after opening, because starting up reads the library and would fail before the
        // action under test.
        QVERIFY(breakLibrary(rig.dataDir));

        MessageBoxCloser closer;
        // Meant for the delete row, which asks before it touches the library.
        closer.queueAnswer(QMessageBox::Yes);
        if (action == QLatin1String("search")) {
            rig.widget<QLineEdit>(QStringLiteral("search"))->setText(QStringLiteral("Зв"));
        } else {
            if (action == QLatin1String("rename")) {
                whenShown<QInputDialog>([](QInputDialog* dialog) {
                    dialog->setTextValue(QStringLiteral("Новое"));
                    QMetaObject::invokeMethod(dialog, &QDialog::accept, Qt::QueuedConnection);
                });
            }
            // The row's name is also the object name of the button, so rename and delete share
            // this call.
            rig.named(action)->click();
        }
        QCOMPARE(fatal.size(), 1);
        // "no such table" is SQLite's own wording, which shows that the real cause is passed on
        // and not a general message.
        QVERIFY2(fatal.constFirst().contains(QStringLiteral("no such table")),
                 qPrintable(fatal.constFirst()));
    }

    // "typed" is entered without the dialog completing it, and "written" is the file expected in
    // the end, empty when the export must not happen. An "answer" of 0 means that no reply is
    // queued, which suits rows where "asked" is false.
    void exportTarget_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("filter");
        QTest::addColumn<bool>("existing");
        QTest::addColumn<int>("answer");
        QTest::addColumn<QString>("written");
        QTest::addColumn<QString>("codec");
        QTest::addColumn<bool>("asked");

        QTest::newRow("extension appended") << "call"
                                            << "MP3 (*.mp3)" << false << 0 << "call.mp3"
                                            << "mp3" << false;
        // The dialog only sees "call", which does not exist. The clash appears once ".mp3" has
        // been appended, so the journal has to ask about replacing the file itself.
        QTest::newRow("appended name exists, keep")
            << "call"
            << "MP3 (*.mp3)" << true << int(QMessageBox::No) << ""
            << "" << true;
        QTest::newRow("appended name exists, replace")
            << "call"
            << "MP3 (*.mp3)" << true << int(QMessageBox::Yes) << "call.mp3"
            << "mp3" << true;
        // The extension is recognized whatever its case: the result is call.MP3, not call.MP3.mp3.
        QTest::newRow("extension in capitals") << "call.MP3"
                                               << "MP3 (*.mp3)" << false << 0 << "call.MP3"
                                               << "mp3" << false;
        // The chosen filter wins over the typed extension. The name keeps ".mp3" and gains ".wav",
        // and the content is 16-bit PCM, not MP3.
        QTest::newRow("filter decides the format") << "call.mp3"
                                                   << "WAV (*.wav)" << false << 0 << "call.mp3.wav"
                                                   << "pcm_s16le" << false;
        QTest::newRow("same format is copied") << "copy"
                                               << "Opus (*.opus)" << false << 0 << "copy.opus"
                                               << "opus" << false;
    }

    void exportTarget()
    {
        QFETCH(QString, typed);
        QFETCH(QString, filter);
        QFETCH(bool, existing);
        QFETCH(int, answer);
        QFETCH(QString, written);
        QFETCH(QString, codec);
        QFETCH(bool, asked);

        JournalRig rig(
            QStringLiteral("export-%1").arg(qHash(QLatin1String(QTest::currentDataTag()))));
        const QString source = rig.folder + QStringLiteral("/source.opus");
        QVERIFY(makeTone(source, 2));
        // The title contains a colon, which is replaced by an underscore in the suggested file
        // name. The start of 07:05 UTC appears there as 10-05, the Moscow time, with a hyphen in
        // place of the colon.
        const Recording rec = makeRecording(QStringLiteral("Планёрка: итоги"), source,
                                            QStringLiteral("opus"), QStringLiteral("ready"),
                                            utc(QStringLiteral("2026-04-07T07:05:00Z")), 2000);
        rig.insert(rec);
        const QString outDir = rig.folder + QStringLiteral("/out");
        QVERIFY(QDir().mkpath(outDir));
        // The suggestion is checked with its complete path, so the documents folder has to exist
        // for the dialog to start in it.
        QVERIFY(QDir().mkpath(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation)));
        const QString old = outDir + QStringLiteral("/call.mp3");
        if (existing)
            QVERIFY(writeFile(old, "old content"));
        rig.open();

        QString suggested, preselected;
        answerSaveDialog(outDir + QLatin1Char('/') + typed, filter, &suggested, &preselected);
        MessageBoxCloser closer;
        if (answer)
            closer.queueAnswer(QMessageBox::StandardButton(answer));
        rig.named(QStringLiteral("export"))->click();

        QCOMPARE(suggested,
                 QDir(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation))
                     .filePath(QStringLiteral("Планёрка_ итоги_2026-04-07_10-05.opus")));
        // The dialog starts with the recording's own format, whichever filter the row selects
        // afterwards.
        QCOMPARE(preselected, QStringLiteral("Opus (*.opus)"));
        if (asked) {
            QVERIFY(!closer.boxes.isEmpty());
            QCOMPARE(closer.boxes.at(0).title, QStringLiteral("Заменить файл?"));
            QCOMPARE(closer.boxes.at(0).text, QStringLiteral("Файл уже существует. Заменить его?"));
        }

        // The refused replacement: no job was started, so the old content is intact and export is
        // available again at once.
        if (written.isEmpty()) {
            QVERIFY(!rig.widget<QProgressBar>(QStringLiteral("exportProgress"))->isVisible());
            QCOMPARE(contents(old), QByteArray("old content"));
            QVERIFY(rig.named(QStringLiteral("export"))->isEnabled());
            return;
        }
        // While the job runs nothing else may start on the same job.
        QVERIFY(rig.widget<QProgressBar>(QStringLiteral("exportProgress"))->isVisible());
        QVERIFY(!rig.named(QStringLiteral("export"))->isEnabled());
        QVERIFY(!rig.named(QStringLiteral("delete"))->isEnabled());
        // Waiting here runs the event loop, which the background job needs in order to report its
        // end.
        QTRY_COMPARE_WITH_TIMEOUT(rig.statusMessage(), QStringLiteral("Аудио экспортировано"),
                                  kExportTimeoutMs);
        QVERIFY(!rig.widget<QProgressBar>(QStringLiteral("exportProgress"))->isVisible());
        // Said in the journal itself, not only behind it in the main window.
        QCOMPARE(rig.widget<QLabel>(QStringLiteral("exportResult"))->text(),
                 QStringLiteral("Аудио экспортировано"));
        QVERIFY(rig.widget<QLabel>(QStringLiteral("exportResult"))->isVisible());
        QVERIFY(!rig.named(QStringLiteral("cancelExport"))->isVisible());
        QVERIFY(rig.named(QStringLiteral("export"))->isEnabled());
        // Success is told in the status bar and the journal label, never in a box, so the question
        // about replacing is the only box there may be.
        QCOMPARE(closer.boxes.size(), asked ? 1 : 0);

        const QString target = outDir + QLatin1Char('/') + written;
        // The listing must hold exactly the one file, so temporary files left by the job would be
        // noticed too.
        QCOMPARE(QDir(outDir).entryList(QDir::Files), QStringList{written});
        QCOMPARE(probeCodec(target), codec);
        // The tone lasts two seconds; lossy encoders pad the audio a little, hence the tolerance
        // of 0.2 s.
        QVERIFY(qAbs(probeSeconds(target) - 2.0) < 0.2);
        // The row still describes the original.
        QCOMPARE(rig.column(5), QStringList{QStringLiteral("Готово")});
        QVERIFY(rig.details()->toPlainText().contains(source));
    }

    void exportFailureIsReportedAndChangesNothing_data()
    {
        QTest::addColumn<bool>("brokenSource");
        QTest::newRow("target cannot be written") << false;
        QTest::newRow("source unreadable") << true;
    }

    void exportFailureIsReportedAndChangesNothing()
    {
        QFETCH(bool, brokenSource);
        JournalRig rig(QStringLiteral("export-fails-%1").arg(int(brokenSource)));
        const QString source = rig.folder + QStringLiteral("/source.opus");
        // Bytes without any audio structure make the conversion itself fail, while a real tone
        // leaves the blocked target as the only cause.
        if (brokenSource)
            QVERIFY(writeFile(source, QByteArray(4096, 'x')));
        else
            QVERIFY(makeTone(source, 1));
        rig.insert(makeRecording(QStringLiteral("Звонок"), source, QStringLiteral("opus"),
                                 QStringLiteral("ready"), QDateTime::currentDateTimeUtc(), 1000));
        rig.open();
        // A folder in the way of the completed name: the job cannot open its target.
        const QString blocked = rig.folder + QStringLiteral("/blocked.mp3");
        QVERIFY(QDir().mkpath(blocked));
        // "blocked" is typed without an extension, and the appended ".mp3" makes it the name of
        // the folder created above. The other row uses a free name, so only its source is at
        // fault.
        const QString typed = brokenSource ? rig.folder + QStringLiteral("/out.mp3")
                                           : rig.folder + QStringLiteral("/blocked");
        answerSaveDialog(typed, QStringLiteral("MP3 (*.mp3)"));
        MessageBoxCloser closer;
        // The folder counts as an existing target, so the question about replacing comes first and
        // is answered with Yes. The failure is then the second box; with the broken source it is
        // the only one.
        if (!brokenSource)
            closer.queueAnswer(QMessageBox::Yes);
        rig.named(QStringLiteral("export"))->click();
        const int boxes = brokenSource ? 1 : 2;
        QTRY_COMPARE_WITH_TIMEOUT(closer.boxes.size(), boxes, kExportTimeoutMs);
        const auto& box = closer.boxes.constLast();
        QCOMPARE(box.title, QStringLiteral("Tembrel"));
        QCOMPARE(box.icon, QMessageBox::Warning);
        QVERIFY(!box.text.isEmpty());
        QCOMPARE(rig.statusMessage(), box.text);
        if (brokenSource) {
            QVERIFY(box.text.startsWith(QStringLiteral("Не удалось преобразовать аудио")));
            QVERIFY(!QFile::exists(typed));
        }
        QVERIFY(QFileInfo(blocked).isDir());
        // Only files are listed, so the blocking folder does not count. The source alone may
        // remain, with no partial output beside it.
        QCOMPARE(QDir(rig.folder).entryList(QDir::Files),
                 QStringList{QStringLiteral("source.opus")});
        QVERIFY(!rig.widget<QProgressBar>(QStringLiteral("exportProgress"))->isVisible());
        QCOMPARE(rig.column(5), QStringList{QStringLiteral("Готово")});
        QVERIFY(rig.details()->toPlainText().contains(source));
        QVERIFY(rig.named(QStringLiteral("export"))->isEnabled());
    }

    void recoverPartFile_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<QStringList>("muxer");
        // The file is written under a name ending in ".part", from which ffmpeg cannot tell the
        // format. The container is therefore named with -f, and the codec along with it.
        QTest::newRow("opus") << "opus" << QStringList{"-c:a", "libopus", "-f", "ogg"};
        QTest::newRow("mp3") << "mp3" << QStringList{"-c:a", "libmp3lame", "-f", "mp3"};
        QTest::newRow("wav") << "wav" << QStringList{"-c:a", "pcm_s16le", "-f", "wav"};
    }

    // Recovers a call from the partial file of an unfinished recording. The result must get the
    // name without ".part", the partial file must go, and both the row and the stored library must
    // point to the new file.
    void recoverPartFile()
    {
        QFETCH(QString, format);
        QFETCH(QStringList, muxer);
        JournalRig rig(QStringLiteral("recover-") + format);
        const QString finalPath =
            rig.folder + QStringLiteral("/2026-12-17_10-30-05_1b4e28ba.") + format;
        const QString part = finalPath + QStringLiteral(".part");
        QVERIFY(makeTone(part, 3, muxer));
        // Only WAV stores its lengths at the start. Clearing them gives the state of a file whose
        // writer never came back to fill them in.
        if (format == QLatin1String("wav"))
            QVERIFY(clearWavLengths(part));
        // Left "recording" by a process that died: the window marks it at start-up.
        Recording rec =
            makeRecording(QStringLiteral("Оборвался"), part, format, QStringLiteral("recording"),
                          QDateTime::currentDateTimeUtc(), 2000);
        rig.insert(rec);
        rig.open();
        QCOMPARE(rig.column(5), QStringList{QStringLiteral("Нуждается в восстановлении")});
        QVERIFY(rig.named(QStringLiteral("recover"))->isEnabled());

        MessageBoxCloser closer;
        rig.named(QStringLiteral("recover"))->click();
        QTRY_COMPARE_WITH_TIMEOUT(rig.column(5), QStringList{QStringLiteral("Готово")},
                                  kExportTimeoutMs);
        QVERIFY(closer.boxes.isEmpty());
        QCOMPARE(rig.statusMessage(), QStringLiteral("Аудио экспортировано"));
        QVERIFY(!QFile::exists(part));
        QVERIFY(QFile::exists(finalPath));
        // The stored duration is 2000 ms while the tone lasts 3 s, so the result must contain all
        // the audio in the file and not just the length the library knew.
        QVERIFY(qAbs(probeSeconds(finalPath) - 3.0) < 0.2);
        QVERIFY(!rig.named(QStringLiteral("recover"))->isEnabled());
        // The line break matters: the old path is the new one plus ".part", so without it the
        // check would also pass if the details still showed the partial file.
        QVERIFY(rig.details()->toPlainText().contains(QStringLiteral("Файл: ") + finalPath + '\n'));

        rig.close();
        tb::Library library(QDir(rig.dataDir).filePath(QStringLiteral("library.sqlite3")));
        const Recording stored = library.list(QString(), QDate()).constFirst();
        QCOMPARE(stored.path, finalPath);
        QCOMPARE(stored.status, tb::RecordingStatus::Ready);
        const QJsonArray events = library.events(rec.id);
        // Exactly one event is written, and it keeps the path of the partial file, which no longer
        // exists on disk by then.
        QCOMPARE(events.size(), 1);
        QCOMPARE(events.at(0).toObject().value(QStringLiteral("kind")).toString(),
                 QStringLiteral("recovered"));
        QCOMPARE(events.at(0).toObject().value(QStringLiteral("details")).toObject(),
                 (QJsonObject{{QStringLiteral("partial"), part}}));
    }

    // A failed call may already have its final name, so there is no suffix to strip. The result
    // goes to a new file beside the source, and the source is kept.
    void recoverWithoutPartSuffixKeepsTheSource()
    {
        JournalRig rig(QStringLiteral("recover-plain"));
        const QString source = rig.folder + QStringLiteral("/call.opus");
        QVERIFY(makeTone(source, 2));
        rig.insert(makeRecording(QStringLiteral("Ошибка записи"), source, QStringLiteral("opus"),
                                 QStringLiteral("failed"), QDateTime::currentDateTimeUtc(), 2000));
        rig.open();
        rig.named(QStringLiteral("recover"))->click();
        QTRY_COMPARE_WITH_TIMEOUT(rig.column(5), QStringList{QStringLiteral("Готово")},
                                  kExportTimeoutMs);
        // The suffix is added to the complete name, which gives call.opus.recovered.opus.
        const QString target = source + QStringLiteral(".recovered.opus");
        QVERIFY(QFile::exists(target));
        QVERIFY(QFile::exists(source));
        QVERIFY(rig.details()->toPlainText().contains(QStringLiteral("Файл: ") + target + '\n'));
    }

    void recoveryRefusals_data()
    {
        QTest::addColumn<bool>("targetExists");
        QTest::newRow("target exists") << true;
        QTest::newRow("conversion fails") << false;
    }

    // Two ways for a recovery to stop: the final name is taken, or the data cannot be converted.
    // In both the partial file, the row and the library must stay as they were, so that the call
    // is not lost.
    void recoveryRefusals()
    {
        QFETCH(bool, targetExists);
        JournalRig rig(QStringLiteral("recover-refused-%1").arg(int(targetExists)));
        const QString finalPath = rig.folder + QStringLiteral("/call.opus");
        const QString part = finalPath + QStringLiteral(".part");
        if (targetExists) {
            // The partial file is sound in this row, so the existing target is the only reason to
            // refuse. Its distinctive content shows later that it was not overwritten.
            QVERIFY(makeTone(part, 1, {QStringLiteral("-f"), QStringLiteral("ogg")}));
            QVERIFY(writeFile(finalPath, "someone else's"));
        } else {
            QVERIFY(writeFile(part, QByteArray(2048, 'z')));
        }
        Recording rec =
            makeRecording(QStringLiteral("Звонок"), part, QStringLiteral("opus"),
                          QStringLiteral("interrupted"), QDateTime::currentDateTimeUtc());
        rig.insert(rec);
        rig.open();
        MessageBoxCloser closer;
        rig.named(QStringLiteral("recover"))->click();
        QTRY_COMPARE_WITH_TIMEOUT(closer.boxes.size(), 1, kExportTimeoutMs);
        if (targetExists) {
            QCOMPARE(closer.boxes.at(0).text,
                     QStringLiteral("Файл восстановления уже существует. Экспортируйте запись под "
                                    "другим именем."));
            QCOMPARE(contents(finalPath), QByteArray("someone else's"));
        } else {
            QVERIFY(closer.boxes.at(0).text.startsWith(QStringLiteral("Не удалось преобразовать")));
            // A failed conversion must not leave a half-written file under the final name; it
            // would block the next attempt as an existing target.
            QVERIFY(!QFile::exists(finalPath));
        }
        QVERIFY(QFile::exists(part));
        QCOMPARE(rig.column(5), QStringList{QStringLiteral("Нуждается в восстановлении")});
        // The call can be recovered again after a refusal, for instance once the file in the way
        // has been moved.
        QVERIFY(rig.named(QStringLiteral("recover"))->isEnabled());
        rig.close();
        tb::Library library(QDir(rig.dataDir).filePath(QStringLiteral("library.sqlite3")));
        QCOMPARE(library.list(QString(), QDate()).constFirst().path, part);
        // The "recovered" event belongs to a completed recovery only, so a refusal leaves no trace
        // among the events.
        QVERIFY(library.events(rec.id).isEmpty());
    }
};

// Creates the application object and runs the test class. The include that follows brings in moc's
// output, which is needed because the Q_OBJECT classes are defined in this source file and not in
// a header.
QTEST_MAIN(JournalTest)
#include "tst_journal.moc"
