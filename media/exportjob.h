#pragma once

#include "core/audioformat.h"
#include "core/marker.h"
#include "core/recording.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QObject>
#include <QProcess>
#include <QSaveFile>
#include <QString>
#include <QTemporaryFile>

#include <atomic>
#include <memory>
#include <thread>

namespace tb {

// Removes the intermediate files that exports into `folder` left behind when
// the program died mid-conversion; those of a conversion that still runs, in
// this or another instance, are kept (their owner holds a lock on them).
void removeStaleExports(const QString& folder);

// What an export carries besides the audio.
struct ExportOptions
{
    // 2 for a call's two sides, kept apart.
    int channels = 1;
    // Written as chapters where the format has them.
    QList<Marker> chapters;
};

// Writes a recording into a file of the user's choice, copying it when it is
// finished and already in the wanted format and converting it otherwise. The
// target is replaced atomically: a failed or cancelled job leaves it as it was.
class ExportJob : public QObject
{
    Q_OBJECT

public:
    explicit ExportJob(QObject* parent = nullptr);
    ~ExportJob() override;

    void start(const Recording& recording, const QString& target, AudioFormat format,
               const ExportOptions& options = {});
    void cancel();
    bool isRunning() const { return running; }

signals:
    void progress(int percent);
    void finished(bool success, QString message);

private:
    void onStandardError();
    void onProcessFinished(int exitCode, QProcess::ExitStatus exitStatus);
    void onProcessError(QProcess::ProcessError error);
    void copyFile(const QString& source);
    void copyFinished(bool success);
    void stopCopier();
    void complete(bool success, const QString& message);

    QProcess process;
    std::unique_ptr<QSaveFile> output;
    std::unique_ptr<QTemporaryFile> temporary;
    std::unique_ptr<QTemporaryFile> chaptersInput;
    QByteArray progressBuffer;
    bool running = false;
    // Also read by the copying thread.
    std::atomic<bool> cancelled{false};
    std::unique_ptr<QFile> copyInput;
    std::thread copier;
    qint64 durationMs = 0;
    QByteArray errorOutput;
};

} // namespace tb
