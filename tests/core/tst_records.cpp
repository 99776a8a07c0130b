/*
 * Pins down the core value types that the rest of the program exchanges: their defaults, their
 * registration with Qt's meta-type system, the numeric stream form of State, and the text form of
 * AudioFormat. It also checks how the path of the separate tracks file is derived from the call's
 * path. The tests share no state; the table-driven ones take their rows from the matching _data
 * slot.
 */
#include "core/audioblock.h"
#include "core/audioformat.h"
#include "core/callfiles.h"
#include "core/engine.h"
#include "core/metatypes.h"
#include "core/settings.h"
#include "core/state.h"

#include <QBuffer>
#include <QDataStream>
#include <QVariant>
#include <QtTest>

using namespace tb;

class RecordsTest : public QObject
{
    Q_OBJECT

private slots:
    void defaults()
    {
        const AudioBlock block;
        QCOMPARE(block.sampleRate, kEngineRate);
        QCOMPARE(block.channels, 1);
        QCOMPARE(block.timestamp, 0);
        QCOMPARE(block.channelMask, quint64(0));
        QVERIFY(block.samples.isEmpty());
        QVERIFY(block.streamKey.isEmpty());

        const Settings settings;
        QVERIFY(settings.microphoneEnabled);
        QVERIFY(settings.compressionEnabled);
        QCOMPARE(settings.format, AudioFormat::Opus);
        QCOMPARE(settings.source.kind, SourceKind::SystemOutput);
        QVERIFY(settings.source.id.isEmpty());
        QVERIFY(settings.microphoneId.isEmpty());
        QVERIFY(settings.directory.isEmpty());
        QVERIFY(!settings.separateTracks);
    }

    // The sides' file follows the call's name through every stage it has.
    void tracksPath_data()
    {
        QTest::addColumn<QString>("call");
        QTest::addColumn<QString>("tracks");
        QTest::newRow("in progress") << "/r/2026-12-19_10-00-00_1b4e28ba.opus.part"
                                     << "/r/2026-12-19_10-00-00_1b4e28ba.tracks.opus.part";
        QTest::newRow("finished") << "/r/2026-12-19_10-00-00_1b4e28ba.mp3"
                                  << "/r/2026-12-19_10-00-00_1b4e28ba.tracks.mp3";
        QTest::newRow("dotted folder, no suffix") << "/r.d/call"
                                                  << "/r.d/call.tracks";
        // Just the last suffix counts: ".tracks" goes before the final ".wav", and the earlier
        // ".wav" stays part of the name. In the first row ".opus.part" moves as one piece instead.
        QTest::newRow("recovered copy") << "/r/a.wav.recovered.wav"
                                        << "/r/a.wav.recovered.tracks.wav";
        QTest::newRow("empty") << ""
                               << "";
    }

    void tracksPath()
    {
        QFETCH(QString, call);
        QFETCH(QString, tracks);
        QCOMPARE(tracksPathFor(call), tracks);
    }

    void metaTypes()
    {
        // Must come first: fromName() finds a type by its text name once that name is registered,
        // and gives an invalid type otherwise.
        registerMetaTypes();
        QCOMPARE(QMetaType::fromName("tb::AudioBlock"), QMetaType::fromType<AudioBlock>());
        QCOMPARE(QMetaType::fromName("tb::Settings"), QMetaType::fromType<Settings>());
        QCOMPARE(QMetaType::fromName("tb::State"), QMetaType::fromType<State>());

        Settings settings;
        settings.directory = QStringLiteral("/x");
        const QVariant variant = QVariant::fromValue(settings);
        QCOMPARE(variant.value<Settings>().directory, QStringLiteral("/x"));
        // A queued value needs the type alone; saving or loading a State inside a QVariant also
        // needs its stream operators registered.
        QVERIFY(QMetaType::fromType<State>().hasRegisteredDataStreamOperators());
        QVERIFY(QMetaType::fromType<State>().isOrdered());
    }

    void stateStreamsAsNumbers()
    {
        // Values 0 to 5 are written and read back in order, so a State that is renumbered or
        // streamed at another width shows up here.
        QByteArray bytes;
        {
            QDataStream out(&bytes, QIODevice::WriteOnly);
            for (qint32 i = 0; i <= 5; ++i)
                out << static_cast<State>(i);
        }
        // Six states at 4 bytes each make 24 bytes, the size of a qint32 per state.
        QCOMPARE(bytes.size(), 6 * 4);
        QDataStream in(bytes);
        for (qint32 i = 0; i <= 5; ++i) {
            State state = State::Idle;
            in >> state;
            QCOMPARE(static_cast<qint32>(state), i);
        }
        // Code may compare states by order, so Idle has to stay below Starting and Finalizing
        // below Failed.
        QVERIFY(State::Idle < State::Starting);
        QVERIFY(State::Finalizing < State::Failed);
    }

    void formatText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<AudioFormat>("format");
        QTest::newRow("wav") << "wav" << AudioFormat::Wav;
        QTest::newRow("mp3") << "mp3" << AudioFormat::Mp3;
        QTest::newRow("opus") << "opus" << AudioFormat::Opus;
        // Matching is case-sensitive: "WAV" is not "wav", so it falls back to Opus just as empty
        // or unknown text does.
        QTest::newRow("upper WAV") << "WAV" << AudioFormat::Opus;
        QTest::newRow("empty") << "" << AudioFormat::Opus;
        QTest::newRow("flac") << "flac" << AudioFormat::Opus;
    }

    void formatText()
    {
        QFETCH(QString, text);
        QFETCH(AudioFormat, format);
        QCOMPARE(formatFromText(text), format);
    }

    void formatToTextRoundTrips()
    {
        QCOMPARE(formatToText(AudioFormat::Wav), QStringLiteral("wav"));
        QCOMPARE(formatToText(AudioFormat::Mp3), QStringLiteral("mp3"));
        QCOMPARE(formatToText(AudioFormat::Opus), QStringLiteral("opus"));
        // A value outside the enumerators, here 9, still yields a usable name, the same fallback
        // that formatFromText() has.
        QCOMPARE(formatToText(static_cast<AudioFormat>(9)), QStringLiteral("opus"));
    }
};

QTEST_GUILESS_MAIN(RecordsTest)
#include "tst_records.moc"
