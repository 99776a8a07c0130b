/*
 * Checks the text that chapterMetadata and oggChapterArguments build from a list of markers. Both
 * tests pass the markers out of order and compare the complete output, so sorting, numbering,
 * escaping and time format are covered together.
 */
#include "media/chapters.h"

#include <QtTest>

using namespace tb;

namespace {

Marker marker(qint64 positionMs, const QString& text)
{
    Marker result;
    result.positionMs = positionMs;
    result.text = text;
    return result;
}

} // namespace

// The markers of a call as the two chapter forms ffmpeg is given.
class ChaptersTest : public QObject
{
    Q_OBJECT

private slots:
    // The sorted starts are 1200, 61500 and 99000 ms, and each chapter ends where the next begins.
    // The last lies past the 90000 ms length, so it is pulled back to 90000 and becomes empty. A
    // marker without text is named by its place after sorting.
    void metadataInput()
    {
        const QByteArray text =
            chapterMetadata({marker(61'500, QStringLiteral("Итог = план; #2\\\nдалее")),
                             marker(1'200, QString()), marker(99'000, QStringLiteral("Поздно"))},
                            90'000);
        QCOMPARE(text, QByteArray(";FFMETADATA1\n"
                                  "[CHAPTER]\nTIMEBASE=1/1000\nSTART=1200\nEND=61500\n"
                                  "title=Отметка 1\n"
                                  "[CHAPTER]\nTIMEBASE=1/1000\nSTART=61500\nEND=90000\n"
                                  "title=Итог \\= план\\; \\#2\\\\\\\nдалее\n"
                                  "[CHAPTER]\nTIMEBASE=1/1000\nSTART=90000\nEND=90000\n"
                                  "title=Поздно\n"));
        QCOMPARE(chapterMetadata({}, 1000), QByteArray(";FFMETADATA1\n"));
    }

    void oggComments()
    {
        const QStringList arguments = oggChapterArguments(
            {marker(3'723'004, QStringLiteral("Час")), marker(1'514, QString())}, 4'000'000);
        QCOMPARE(arguments,
                 (QStringList{"-metadata", "CHAPTER000=00:00:01.514", "-metadata",
                              "CHAPTER000NAME=Отметка 1", "-metadata", "CHAPTER001=01:02:03.004",
                              "-metadata", "CHAPTER001NAME=Час"}));
    }
};

QTEST_GUILESS_MAIN(ChaptersTest)

#include "tst_chapters.moc"
