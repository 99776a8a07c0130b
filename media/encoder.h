#pragma once

#include "core/audioformat.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QTimer>

#include <memory>

#include <chrono>

namespace tb {

// Encodes one recording live: raw 48 kHz mono float samples go to an ffmpeg child
// that writes the file and flushes every packet, so a crash loses very little.
class Encoder : public QObject
{
    Q_OBJECT

public:
    // How long finish() waits for the child to write the rest of the file.
    static constexpr std::chrono::milliseconds kDefaultFinishTimeout{30'000};

    explicit Encoder(std::chrono::milliseconds finishTimeout = kDefaultFinishTimeout,
                     QObject* parent = nullptr);
    ~Encoder() override;

    // Samples arrive interleaved when there is more than one channel.
    bool start(const QString& path, AudioFormat format, const QDateTime& startedAt, QString& error,
               int channels = 1);
    bool write(const QList<float>& samples, QString& error);
    bool finish(QString& error);
    void abort();

signals:
    void failed(QString message);

private:
    void onProcessFinished(int exitCode, QProcess::ExitStatus exitStatus);
    QString unreadDiagnostics();

    void syncPart();

    QProcess process;
    const int finishTimeoutMs;
    bool stopping = false;
    QString partPath;
    int channels = 1;
    // Flushes the file ffmpeg writes at least once a second, so that a power
    // loss costs no more than that; the flush runs on a pool thread because
    // it can take long on a busy disk and the recorder's tick must not wait.
    QTimer syncTimer;
    std::shared_ptr<struct PartSync> partSync;
};

} // namespace tb
