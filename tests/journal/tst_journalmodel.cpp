// The journal's paged model over real libraries: what the view sees as it
// scrolls, filters and reloads.
#include "app/journalmodel.h"
#include "library/library.h"
#include "tests/support/testpaths.h"

#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

using namespace tb;

namespace {

// Builds call number i of a fixed timetable. The same number gives the same id, title and start,
// so a test can name a row without keeping the object. Calls start three hours apart, eight a day:
// call 8 starts at midnight UTC on 2 May.
Recording call(int i)
{
    Recording rec;
    rec.id = QStringLiteral("id%1").arg(i, 4, 10, QLatin1Char('0'));
    // Every fourth number, 0 included, gets the other title, so a search for it matches one row in
    // four. The number in the title keeps titles distinct, which the comparison of whole lists
    // relies on.
    rec.title = (i % 4 ? QStringLiteral("Созвон %1") : QStringLiteral("Планёрка %1")).arg(i);
    rec.path = QStringLiteral("/music/%1.opus").arg(i);
    rec.format = QStringLiteral("opus");
    rec.timezone = QStringLiteral("Europe/Moscow");
    rec.status = RecordingStatus::Ready;
    // Newest first in the journal: a higher number starts later.
    rec.started = QDateTime(QDate(2024, 5, 1), QTime(0, 0), Qt::UTC).addSecs(qint64(i) * 3 * 3600);
    rec.ended = rec.started.addSecs(60);
    rec.durationMs = 60000;
    return rec;
}

QStringList titles(const JournalModel& model)
{
    QStringList result;
    for (int row = 0; row < model.rowCount(); ++row)
        result << model.index(row, JournalModel::Title).data().toString();
    return result;
}

// Pulls rows the way a view does while it is scrolled to the end.
void scrollToEnd(JournalModel& model)
{
    while (model.canFetchMore(QModelIndex()))
        model.fetchMore(QModelIndex());
}

} // namespace

class JournalModelTest : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir dir{tb::test::testRoot() + QStringLiteral("/journal-XXXXXX")};
    // Numbers the library folders, l1, l2 and so on, so that no test sees another's rows. After
    // libraryWith it still names the newest library, which the failure test uses to find the file.
    int files = 0;

    std::unique_ptr<Library> libraryWith(int rows)
    {
        auto library = std::make_unique<Library>(
            dir.filePath(QStringLiteral("l%1/library.sqlite3").arg(++files)));
        for (int i = 0; i < rows; ++i)
            library->insert(call(i));
        return library;
    }

private slots:
    void scrollingReadsEveryMatchingRowOnce_data()
    {
        QTest::addColumn<int>("rows");
        QTest::addColumn<QString>("filter");
        QTest::addColumn<QDate>("day");
        QTest::addColumn<int>("firstPage");
        const int page = JournalModel::kPageRows;
        QTest::newRow("empty") << 0 << QString() << QDate() << 0;
        QTest::newRow("one row") << 1 << QString() << QDate() << 1;
        QTest::newRow("exactly a page") << page << QString() << QDate() << page;
        QTest::newRow("a page and one") << page + 1 << QString() << QDate() << page;
        // One row in four matches, so 5 * page rows give more than a page of hits and the filter
        // has to hold across fetches. The capital letters and the Е in place of ё also need a
        // match that ignores both differences.
        QTest::newRow("search across pages")
            << 5 * page << QStringLiteral("ПЛАНЕРКА") << QDate() << page;
        // 20 May is 19 days after the first call, so it holds calls 152 to 159 by UTC, or 151 to
        // 158 by Moscow time: eight either way. This needs 3 * page to reach past these numbers
        // and a page to hold at least eight rows.
        QTest::newRow("day filter") << 3 * page << QString() << QDate(2024, 5, 20) << 8;
    }

    void scrollingReadsEveryMatchingRowOnce()
    {
        QFETCH(int, rows);
        QFETCH(QString, filter);
        QFETCH(QDate, day);
        QFETCH(int, firstPage);
        const std::unique_ptr<Library> library = libraryWith(rows);
        JournalModel model(*library);
        model.setFilter(filter, day);
        // Only the first page is read before the view asks for more.
        QCOMPARE(model.rowCount(), firstPage);
        scrollToEnd(model);
        QStringList expected;
        // The library's own list for the same filter is the reference. Comparing whole lists
        // catches a row that paging skipped, repeated or put out of order.
        for (const Recording& rec : library->list(filter, day))
            expected << rec.title;
        QCOMPARE(titles(model), expected);
        QVERIFY(!model.canFetchMore(QModelIndex()));
    }

    void cellsReadLikeTheJournal()
    {
        const std::unique_ptr<Library> library = libraryWith(1);
        JournalModel model(*library);
        model.setFilter(QString(), QDate());
        // Call 0 starts at 00:00 UTC; its timezone, Europe/Moscow, is three hours ahead, hence
        // 03:00 and the MSK mark.
        QCOMPARE(model.index(0, JournalModel::Started).data().toString(),
                 QStringLiteral("01.05.2024 03:00:00 MSK"));
        QCOMPARE(model.index(0, JournalModel::Duration).data().toString(),
                 QStringLiteral("00:01:00"));
        QCOMPARE(model.index(0, JournalModel::Format).data().toString(), QStringLiteral("OPUS"));
        QCOMPARE(model.index(0, JournalModel::Status).data().toString(), QStringLiteral("Готово"));
        QCOMPARE(model.headerData(JournalModel::Title, Qt::Horizontal).toString(),
                 QStringLiteral("Название"));
    }

    // A call that heard nothing is finished, but its row must not pass for a
    // recorded one; the mark only qualifies a completed call.
    void statusCell_data()
    {
        QTest::addColumn<RecordingStatus>("status");
        QTest::addColumn<bool>("silent");
        QTest::addColumn<QString>("text");
        QTest::newRow("recorded") << RecordingStatus::Ready << false << QStringLiteral("Готово");
        QTest::newRow("silent") << RecordingStatus::Ready << true
                                << QStringLiteral("Готово — звук не записан");
        QTest::newRow("silent and failed")
            << RecordingStatus::Failed << true << QStringLiteral("Ошибка");
    }

    void statusCell()
    {
        QFETCH(RecordingStatus, status);
        QFETCH(bool, silent);
        QFETCH(QString, text);
        const std::unique_ptr<Library> library = libraryWith(0);
        Recording rec = call(1);
        rec.status = status;
        if (silent)
            rec.details.insert(QStringLiteral("silent"), true);
        library->insert(rec);
        JournalModel model(*library);
        model.setFilter(QString(), QDate());
        QCOMPARE(model.index(0, JournalModel::Status).data().toString(), text);
        // The stored state is untouched.
        QCOMPARE(library->list(QString(), QDate()).value(0).status, status);
    }

    // A call deep in the list is found by reading further pages; a reload
    // keeps as many rows as the view had, with rows added meanwhile on top.
    void deepRowsAndReloads()
    {
        const int page = JournalModel::kPageRows;
        const std::unique_ptr<Library> library = libraryWith(3 * page);
        JournalModel model(*library);
        model.setFilter(QString(), QDate());
        // Rows run from the newest down, so call i sits at row 3 * page - 1 - i. Finding call 5
        // therefore needs at least 3 * page - 5 rows loaded, which the next check confirms.
        QCOMPARE(model.rowOf(call(5).id), 3 * page - 1 - 5);
        QVERIFY(model.rowCount() >= 3 * page - 5);
        QCOMPARE(model.rowOf(QStringLiteral("no such id")), -1);

        const int loaded = model.rowCount();
        // A number above all those stored starts latest and must come out as row 0. The count
        // stays the same, so the row that was last drops out of the loaded range.
        Recording newest = call(10 * page);
        library->insert(newest);
        model.reload();
        QCOMPARE(model.rowCount(), loaded);
        QCOMPARE(model.recording(0)->id, newest.id);
    }

    void libraryFailureWhileScrollingIsReported()
    {
        // One row beyond the page, so that fetchMore still has something to read from the library.
        const std::unique_ptr<Library> library = libraryWith(JournalModel::kPageRows + 1);
        JournalModel model(*library);
        model.setFilter(QString(), QDate());
        QSignalSpy failed(&model, &JournalModel::failed);
        // The file is taken away under the open library, as a full disk or a
        // damaged file would.
        QSqlDatabase raw =
            QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("breaker"));
        raw.setDatabaseName(dir.filePath(QStringLiteral("l%1/library.sqlite3").arg(files)));
        QVERIFY(raw.open());
        QVERIFY(QSqlQuery(raw).exec(QStringLiteral("DROP TABLE events")));
        QVERIFY(QSqlQuery(raw).exec(QStringLiteral("DROP TABLE recordings")));
        raw.close();
        // removeDatabase needs every handle of the connection gone first; this assignment drops
        // the last one, as the queries above were temporaries.
        raw = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("breaker"));
        model.fetchMore(QModelIndex());
        // One failed read gives one signal, and the page already shown stays in place.
        QCOMPARE(failed.size(), 1);
        QCOMPARE(model.rowCount(), JournalModel::kPageRows);
    }
};

QTEST_GUILESS_MAIN(JournalModelTest)
#include "tst_journalmodel.moc"
