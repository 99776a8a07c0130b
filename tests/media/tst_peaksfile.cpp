#include "core/engine.h"
#include "media/peaksfile.h"
#include "media/waveformdecoder.h"
#include "tests/support/testpaths.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QtEndian>
#include <QtTest>

#include <cmath>

using namespace tb;
using namespace tb::test;

namespace {

constexpr qint64 kChunkFrames = 4800;
constexpr qint64 kBucket = PeaksFile::kBucketFrames;
constexpr int kDecodeTimeoutMs = 120000;

// A level that changes from bucket to bucket and a sign that changes from
// sample to sample, so a bucket off by one or a dropped negative shows.
qint16 sampleAt(qint64 frame)
{
    const qint64 bucket = frame / kBucket;
    const qint64 level = (bucket * 7919 + frame % 97) % 32768;
    return qint16(frame % 2 == 0 ? level : -level);
}

void putLe32(QByteArray& out, quint32 value)
{
    char bytes[4];
    qToLittleEndian(value, bytes);
    out.append(bytes, 4);
}

void putLe16(QByteArray& out, quint16 value)
{
    char bytes[2];
    qToLittleEndian(value, bytes);
    out.append(bytes, 2);
}

// Writes a 16-bit mono WAV of frames samples and feeds the same samples to
// peaks, as the recorder would.
bool writeBoth(const QString& wavPath, qint64 frames, PeaksFile& peaks)
{
    QFile wav(wavPath);
    if (!wav.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const auto dataBytes = quint32(frames * 2);
    QByteArray header("RIFF");
    putLe32(header, 36 + dataBytes);
    header.append("WAVEfmt ");
    putLe32(header, 16);
    putLe16(header, 1);
    putLe16(header, 1);
    putLe32(header, quint32(kEngineRate));
    putLe32(header, quint32(kEngineRate * 2));
    putLe16(header, 2);
    putLe16(header, 16);
    header.append("data");
    putLe32(header, dataBytes);
    wav.write(header);

    QString error;
    for (qint64 first = 0; first < frames; first += kChunkFrames) {
        const qint64 count = std::min(kChunkFrames, frames - first);
        QByteArray pcm(qsizetype(count * 2), Qt::Uninitialized);
        QList<float> samples(static_cast<qsizetype>(count));
        for (qint64 i = 0; i < count; ++i) {
            const qint16 s = sampleAt(first + i);
            qToLittleEndian(s, pcm.data() + i * 2);
            samples[qsizetype(i)] = float(s) / 32768.0f;
        }
        if (wav.write(pcm) != pcm.size() || !peaks.append(samples, error))
            return false;
    }
    return peaks.close(error);
}

QList<float> decoded(WaveformDecoder& decoder, const QString& path)
{
    QSignalSpy done(&decoder, &WaveformDecoder::finished);
    decoder.decode(path);
    if (!done.wait(kDecodeTimeoutMs) || !done.at(0).at(2).toBool())
        return {};
    return done.at(0).at(1).value<QList<float>>();
}

} // namespace

// The peaks the recorder writes beside a file give the picture a decode of
// that file gives, and the decoder hands them out instead of decoding.
class PeaksFileTest : public QObject
{
    Q_OBJECT

private slots:
    void matchesTheDecoder_data()
    {
        QTest::addColumn<qint64>("frames");
        QTest::newRow("shorter than a bucket") << kBucket - 1;
        QTest::newRow("whole buckets") << 300 * kBucket;
        QTest::newRow("partial last bucket") << 300 * kBucket + 7;
        // Past the limit every pair is merged, and later peaks span two buckets.
        QTest::newRow("beyond the peak limit")
            << qint64(WaveformDecoder::kMaxPeaks + 6) * kBucket + 11;
    }

    void matchesTheDecoder()
    {
        QFETCH(qint64, frames);
        const QString dir = QDir(testRoot()).filePath(QStringLiteral("peaks"));
        QDir().mkpath(dir);
        const QString wav = QDir(dir).filePath(QStringLiteral("call.wav"));
        const QString sidecar = PeaksFile::pathFor(wav);
        QFile::remove(sidecar);
        PeaksFile peaks;
        QString error;
        QVERIFY2(peaks.open(QDir(dir).filePath(QStringLiteral("written.peaks")), error),
                 qPrintable(error));
        QVERIFY(writeBoth(wav, frames, peaks));

        WaveformDecoder decoder;
        QCOMPARE(PeaksFile::sidecarFor(wav), QString());
        const QList<float> reference = decoded(decoder, wav);
        QVERIFY(!reference.isEmpty());
        QVERIFY(reference.size() <= WaveformDecoder::kMaxPeaks);

        QList<float> stored;
        QVERIFY2(PeaksFile::read(peaks.path(), stored, WaveformDecoder::kMaxPeaks, error),
                 qPrintable(error));
        QCOMPARE(stored, reference);

        // With the sidecar in place the decoder delivers it, not ffmpeg's
        // result: a truncated last peak from a crash is ignored as well.
        QVERIFY(QFile::copy(peaks.path(), sidecar));
        {
            QFile cut(sidecar);
            QVERIFY(cut.open(QIODevice::Append));
            cut.write("\x01\x02", 2);
        }
        QCOMPARE(PeaksFile::sidecarFor(wav), sidecar);
        QCOMPARE(decoded(decoder, wav), reference);
        QFile::remove(sidecar);
        QFile::remove(peaks.path());
        QFile::remove(wav);
    }

    void sidecarOfARecoveredPart()
    {
        const QString dir = QDir(testRoot()).filePath(QStringLiteral("recovered"));
        QDir().mkpath(dir);
        const QString audio = QDir(dir).filePath(QStringLiteral("call.opus"));
        const QString partPeaks = PeaksFile::pathFor(audio + QStringLiteral(".part"));
        QCOMPARE(PeaksFile::sidecarFor(audio), QString());

        // An empty sidecar is as good as none: the file is decoded.
        QFile empty(partPeaks);
        QVERIFY(empty.open(QIODevice::WriteOnly));
        empty.close();
        QCOMPARE(PeaksFile::sidecarFor(audio), QString());

        PeaksFile peaks;
        QString error;
        QVERIFY(peaks.open(partPeaks, error));
        QVERIFY(peaks.append(QList<float>(qsizetype(kBucket), -0.5f), error));
        QVERIFY(peaks.close(error));
        QCOMPARE(PeaksFile::sidecarFor(audio), partPeaks);
        QCOMPARE(PeaksFile::sidecarFor(audio + QStringLiteral(".part")), partPeaks);
        QList<float> stored;
        QVERIFY(PeaksFile::read(partPeaks, stored, WaveformDecoder::kMaxPeaks, error));
        QCOMPARE(stored, QList<float>{0.5f});

        // A finished file's own peaks win over a leftover part's.
        QVERIFY(peaks.open(PeaksFile::pathFor(audio), error));
        QVERIFY(peaks.close(error));
        QCOMPARE(PeaksFile::sidecarFor(audio), partPeaks);
        QVERIFY(peaks.open(PeaksFile::pathFor(audio), error));
        QVERIFY(peaks.append(QList<float>(qsizetype(kBucket), 0.25f), error));
        QVERIFY(peaks.close(error));
        QCOMPARE(PeaksFile::sidecarFor(audio), PeaksFile::pathFor(audio));
    }
};

QTEST_GUILESS_MAIN(PeaksFileTest)
#include "tst_peaksfile.moc"
