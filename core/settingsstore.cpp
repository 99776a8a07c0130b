/*
 * Loads and saves preferences in QSettings under fixed keys, in separate groups: the recorder's
 * Settings, two window switches and the Automation record. Each call opens its own QSettings, so
 * nothing is cached here, and the application's and organisation's names must be set before the
 * first call. Loading reports no errors: a missing key takes its default, and unknown kinds,
 * formats and unusable delays are replaced on the way in. Each save writes its whole group and
 * syncs, so a caller changing one field must pass the others too.
 */
#include "core/settingsstore.h"

#include <QDir>
#include <QSettings>
#include <QStandardPaths>

namespace tb {

namespace {

// The keys are part of the stored data: after renaming one, the old value is no longer found and
// the default takes its place.
constexpr auto kSourceKind = "source/kind";
constexpr auto kSourceId = "source/id";
constexpr auto kMicrophoneEnabled = "microphone/enabled";
constexpr auto kMicrophoneId = "microphone/id";
constexpr auto kFormat = "audio/format";
constexpr auto kCompression = "audio/compression";
constexpr auto kEchoCancellation = "audio/echoCancellation";
constexpr auto kNoiseSuppression = "audio/noiseSuppression";
constexpr auto kDirectory = "audio/directory";
constexpr auto kSeparateTracks = "audio/separateTracks";
constexpr auto kUpdateCheckAtStartup = "updates/checkAtStartup";
constexpr auto kHideToTrayWhileRecording = "window/hideToTrayWhileRecording";
constexpr auto kAutoEnabled = "auto/enabled";
constexpr auto kAutoApplications = "auto/applications";
constexpr auto kAutoStartDelayMs = "auto/startDelayMs";
constexpr auto kAutoStopDelayMs = "auto/stopDelayMs";
constexpr auto kAfterCallCommand = "hooks/afterCall";

// Only names the folder; nothing here creates it.
QString defaultDirectory()
{
    const QString music = QStandardPaths::writableLocation(QStandardPaths::MusicLocation);
    return music + QDir::separator() + QStringLiteral("Tembrel");
}

} // namespace

Settings loadSettings()
{
    Settings settings;
    QSettings store;

    // A number outside 0 to 2, such as 7, becomes SystemOutput, and text that is not a number
    // reads as 0, the same kind. The upper bound must grow with SourceKind. The id below is loaded
    // whatever the kind turned out to be.
    const int kind = store.value(kSourceKind, 0).toInt();
    settings.source.kind =
        (kind >= 0 && kind <= 2) ? static_cast<SourceKind>(kind) : SourceKind::SystemOutput;
    settings.source.id = store.value(kSourceId).toString();
    settings.microphoneEnabled = store.value(kMicrophoneEnabled, true).toBool();
    settings.microphoneId = store.value(kMicrophoneId).toByteArray();
    settings.format = formatFromText(store.value(kFormat, QStringLiteral("opus")).toString());
    settings.compressionEnabled = store.value(kCompression, true).toBool();
    settings.echoCancellation = store.value(kEchoCancellation, true).toBool();
    settings.noiseSuppression = store.value(kNoiseSuppression, false).toBool();
    // The default applies only while the key is absent, so a stored directory stays in force even
    // if the user's music folder moves.
    settings.directory = store.value(kDirectory, defaultDirectory()).toString();
    settings.separateTracks = store.value(kSeparateTracks, false).toBool();
    return settings;
}

void saveSettings(const Settings& settings)
{
    QSettings store;
    // The kind is stored as its number, so the values of SourceKind must not be renumbered; the
    // format below is stored as text and does not depend on its enum values.
    store.setValue(kSourceKind, static_cast<int>(settings.source.kind));
    store.setValue(kSourceId, settings.source.id);
    store.setValue(kMicrophoneEnabled, settings.microphoneEnabled);
    store.setValue(kMicrophoneId, settings.microphoneId);
    store.setValue(kFormat, formatToText(settings.format));
    store.setValue(kDirectory, settings.directory);
    store.setValue(kCompression, settings.compressionEnabled);
    store.setValue(kEchoCancellation, settings.echoCancellation);
    store.setValue(kNoiseSuppression, settings.noiseSuppression);
    store.setValue(kSeparateTracks, settings.separateTracks);
    // A crash right after a change must not lose it.
    store.sync();
}

bool loadUpdateCheckAtStartup()
{
    return QSettings().value(QLatin1String(kUpdateCheckAtStartup), true).toBool();
}

void saveUpdateCheckAtStartup(bool enabled)
{
    QSettings store;
    store.setValue(QLatin1String(kUpdateCheckAtStartup), enabled);
    store.sync();
}

bool loadHideToTrayWhileRecording()
{
    return QSettings().value(QLatin1String(kHideToTrayWhileRecording), true).toBool();
}

void saveHideToTrayWhileRecording(bool enabled)
{
    QSettings store;
    store.setValue(QLatin1String(kHideToTrayWhileRecording), enabled);
    store.sync();
}

Automation loadAutomation()
{
    const QSettings store;
    Automation automation;
    automation.enabled = store.value(QLatin1String(kAutoEnabled), false).toBool();
    automation.applications = store.value(QLatin1String(kAutoApplications)).toStringList();
    // An empty entry would leave the list non-empty, and only an empty list stands for any
    // application.
    automation.applications.removeAll(QString());
    // A delay that is missing, not a number or negative falls back to its default.
    const auto delay = [&store](const char* key, int fallback) {
        // Needed to tell a stored 0, which is kept as no delay, from text such as "soon", for
        // which toInt returns 0 as well.
        bool ok = false;
        const int value = store.value(QLatin1String(key)).toInt(&ok);
        return ok && value >= 0 ? value : fallback;
    };
    automation.startDelayMs = delay(kAutoStartDelayMs, Automation::kDefaultStartDelayMs);
    automation.stopDelayMs = delay(kAutoStopDelayMs, Automation::kDefaultStopDelayMs);
    automation.afterCall = store.value(QLatin1String(kAfterCallCommand)).toString();
    return automation;
}

void saveAutomation(const Automation& automation)
{
    // Values are stored as given, negative delays included; loadAutomation replaces those when it
    // reads them.
    QSettings store;
    store.setValue(QLatin1String(kAutoEnabled), automation.enabled);
    store.setValue(QLatin1String(kAutoApplications), automation.applications);
    store.setValue(QLatin1String(kAutoStartDelayMs), automation.startDelayMs);
    store.setValue(QLatin1String(kAutoStopDelayMs), automation.stopDelayMs);
    store.setValue(QLatin1String(kAfterCallCommand), automation.afterCall);
    store.sync();
}

} // namespace tb
