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
        QTest::newRow("negative") << qint64(-5000) << "00:00:00";
        QTest::newRow("one second") << qint64(1000) << "00:00:01";
        QTest::newRow("hour less 1 ms") << qint64(3599999) << "00:59:59";
        QTest::newRow("one hour") << qint64(3600000) << "01:00:00";
        QTest::newRow("mixed") << qint64(3723000) << "01:02:03";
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
        QTest::newRow("only dots") << "..."
                                   << "Созвон";
        QTest::newRow("only spaces") << "   "
                                     << "Созвон";
        QTest::newRow("empty") << ""
                               << "Созвон";
        QTest::newRow("inner tab") << "a\tb"
                                   << "a_b";
        QTest::newRow("edge tab kept") << "\ta\n"
                                       << "_a_";
        QTest::newRow("trailing dots and spaces") << "x . ."
                                                  << "x";
        QTest::newRow("130 chars")
            << QString(130, QLatin1Char('x')) << QString(120, QLatin1Char('x'));
        QTest::newRow("cut lands on dots")
            << QString(110, QLatin1Char('y')) + QString(20, QLatin1Char('.'))
            << QString(110, QLatin1Char('y'));
    }

    void fileName()
    {
        QFETCH(QString, title);
        QFETCH(QString, expected);
        QCOMPARE(safeFileName(title), expected);
    }
};

QTEST_GUILESS_MAIN(TextHelpersTest)
#include "tst_texthelpers.moc"
