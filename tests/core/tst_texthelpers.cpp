/*
 * Checks formatDuration and safeFileName against tables of inputs and exact results. Qt Test runs
 * each _data slot first, then calls the slot of the same name once per row, so a new case needs
 * only a new row. QFETCH looks columns up by name and type, so both must match what the _data slot
 * declared.
 */
#include "core/texthelpers.h"

#include <QtTest>

using namespace tb;

class TextHelpersTest : public QObject
{
    Q_OBJECT

private slots:
    void duration_data()
    {
        QTest::addColumn<qint64>("ms");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << qint64(0) << "00:00:00";
        QTest::newRow("999 ms") << qint64(999) << "00:00:00";
        // Negative durations clamp to zero rather than print a sign.
        QTest::newRow("negative") << qint64(-5000) << "00:00:00";
        QTest::newRow("one second") << qint64(1000) << "00:00:01";
        // Milliseconds are cut off, not rounded: 3599999 ms is 3599 whole seconds, so 00:59:59.
        QTest::newRow("hour less 1 ms") << qint64(3599999) << "00:59:59";
        QTest::newRow("one hour") << qint64(3600000) << "01:00:00";
        QTest::newRow("mixed") << qint64(3723000) << "01:02:03";
        // Hours neither wrap at 24 nor stop at two digits.
        QTest::newRow("hundred hours") << qint64(360000000) << "100:00:00";
    }

    void duration()
    {
        QFETCH(qint64, ms);
        QFETCH(QString, text);
        QCOMPARE(formatDuration(ms), text);
    }

    void fileName_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("expected");
        QTest::newRow("slash and colon") << "a/b:c"
                                         << "a_b_c";
        QTest::newRow("all nine") << "<>:\"/\\|?*"
                                  << "_________";
        QTest::newRow("trim and dot") << "  Созвон с командой. "
                                      << "Созвон с командой";
        // When trimming leaves nothing, a fixed default name stands in, so the result is not
        // empty.
        QTest::newRow("only dots") << "..."
                                   << "Созвон";
        QTest::newRow("only spaces") << "   "
                                     << "Созвон";
        QTest::newRow("empty") << ""
                               << "Созвон";
        QTest::newRow("inner tab") << "a\tb"
                                   << "a_b";
        // Control characters become underscores before the ends are trimmed; trimming first would
        // take the tab and newline as whitespace and give "a".
        QTest::newRow("edge tab kept") << "\ta\n"
                                       << "_a_";
        // Dots and spaces are stripped in any mixture; one pass for each would leave some behind.
        QTest::newRow("trailing dots and spaces") << "x . ."
                                                  << "x";
        // The cap counts the UTF-8 bytes a file system sees and cuts only
        // between characters as the user sees them.
        const QString x = QStringLiteral("x");
        const QString cyrillic = QStringLiteral("ж");
        const QString emoji = QStringLiteral("\U0001F600");
        const QString family = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467");
        QTest::newRow("250 ascii") << x.repeated(250) << x.repeated(200);
        QTest::newRow("cut lands on dots")
            << x.repeated(190) + QString(20, QLatin1Char('.')) << x.repeated(190);
        QTest::newRow("200 cyrillic") << cyrillic.repeated(200) << cyrillic.repeated(100);
        // 1 + 100 * 2 = 201 bytes, one too many, so a whole two-byte letter goes and 199 remain.
        QTest::newRow("odd byte left over")
            << x + cyrillic.repeated(100) << x + cyrillic.repeated(99);
        QTest::newRow("emoji exactly at the cap") << emoji.repeated(50) << emoji.repeated(50);
        QTest::newRow("emoji over the cap") << emoji.repeated(51) << emoji.repeated(50);
        QTest::newRow("emoji not halved") << x.repeated(198) + emoji << x.repeated(198);
        // The family is 4 + 3 + 4 + 3 + 4 = 18 bytes. Its first emoji alone would fit in the 10
        // left, but the joined sequence counts as one character and goes whole.
        QTest::newRow("joined emoji kept whole") << x.repeated(190) + family << x.repeated(190);
        // The bare "e" would fit as byte 200, but its two-byte accent would not, so both go.
        QTest::newRow("accent stays with its letter")
            << x.repeated(199) + QStringLiteral("e\u0301") << x.repeated(199);
    }

    void fileName()
    {
        QFETCH(QString, title);
        QFETCH(QString, expected);
        const QString name = safeFileName(title);
        QCOMPARE(name, expected);
        // Measured in UTF-8, since size() on the QString counts UTF-16 units: 50 emoji are 100
        // units but 200 bytes.
        QVERIFY(name.toUtf8().size() <= 200);
    }
};

QTEST_GUILESS_MAIN(TextHelpersTest)
#include "tst_texthelpers.moc"
