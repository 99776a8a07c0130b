/*
 * Checks how a selected source is turned into the id to record, given a catalog of outputs,
 * applications and a default output. Each row of resolve_data is run through resolve, which builds
 * the catalog and compares the answer, where an empty string means that there is nothing to
 * record.
 */
#include "recorder/resolvesource.h"

#include <QtTest>

using namespace tb;

class ResolveSourceTest : public QObject
{
    Q_OBJECT

private slots:
    void resolve_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("defaultOutput");
        QTest::addColumn<bool>("withOutputs");
        QTest::addColumn<QString>("expected");

        // The kinds travel through the table as int and are cast back to SourceKind at the call.
        const int system = int(SourceKind::SystemOutput);
        const int device = int(SourceKind::OutputDevice);
        const int app = int(SourceKind::Application);
        QTest::newRow("system: default") << system << ""
                                         << "speakers" << true << "speakers";
        QTest::newRow("system: ignores id") << system << "headset"
                                            << "speakers" << true << "speakers";
        // The default counts only if the catalog lists it: "gone" is named as default but is not
        // among the outputs, so the result is empty.
        QTest::newRow("system: default not listed") << system << ""
                                                    << "gone" << true << "";
        QTest::newRow("system: no default") << system << ""
                                            << "" << true << "";
        QTest::newRow("device: chosen, not default") << device << "headset"
                                                     << "speakers" << true << "headset";
        // A chosen device that is missing gives way to the default, here from "usb" to "speakers".
        // The next row shows that the default must be listed for this too.
        QTest::newRow("device: absent falls back") << device << "usb"
                                                   << "speakers" << true << "speakers";
        QTest::newRow("device: absent, default absent") << device << "usb"
                                                        << "gone" << true << "";
        QTest::newRow("device: no outputs") << device << "headset"
                                            << "speakers" << false << "";
        QTest::newRow("app: present") << app << "app:firefox"
                                      << "speakers" << true << "app:firefox";
        // Unlike a device, a missing application gives an empty result even though the default
        // output is available.
        QTest::newRow("app: absent never falls back") << app << "app:zoom"
                                                      << "speakers" << true << "";
        // Ids are compared exactly, so "app:Firefox" does not find the listed "app:firefox".
        QTest::newRow("app: case matters") << app << "app:Firefox"
                                           << "speakers" << true << "";
    }

    void resolve()
    {
        QFETCH(int, kind);
        QFETCH(QString, id);
        QFETCH(QString, defaultOutput);
        QFETCH(bool, withOutputs);
        QFETCH(QString, expected);

        Catalog catalog;
        // Without outputs the default name is still set, so that row shows a name alone is not
        // enough.
        if (withOutputs)
            catalog.outputs = {{QStringLiteral("speakers"), QStringLiteral("Динамики")},
                               {QStringLiteral("headset"), QStringLiteral("Гарнитура")}};
        catalog.applications = {{QStringLiteral("app:firefox"), QStringLiteral("Firefox")}};
        catalog.defaultOutput = defaultOutput;
        QCOMPARE(resolveSource(Selection{static_cast<SourceKind>(kind), id}, catalog), expected);
    }
};

QTEST_GUILESS_MAIN(ResolveSourceTest)
#include "tst_resolvesource.moc"
