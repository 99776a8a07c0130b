/*
 * Plays one recording file and keeps the timeline, the buttons and the time label in step with a
 * QMediaPlayer. select() sets the file and whether the recorder is idle; updateControls() works
 * out from these two and the player what is enabled, and runs again whenever the player reports a
 * change of state. The player's positions go to the timeline with its signals blocked, while the
 * timeline's own value changes go back to the player as seeks. release() unloads the file, and
 * play() loads it again when needed.
 */
#include "app/playbackpanel.h"

#include "core/texthelpers.h"
#include "widgets/waveformtimeline.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStyle>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>

namespace tb {

namespace {

constexpr float kPlayerVolume = 0.8f;
// The journal's own spacing, so that the panel sits in it as if laid out there.
constexpr int kSpacing = 14;
constexpr int kButtonHeight = 34;
constexpr qint64 kJumpMs = 10000;
constexpr int kErrorMessageMs = 15000;
constexpr qint64 kSliderLimit = std::numeric_limits<int>::max();

// QSlider counts in int, the player in qint64 milliseconds. A value beyond the limit stays at
// 2147483647 ms, about 24.8 days, and a negative one becomes 0.
int sliderValue(qint64 ms)
{
    return int(std::clamp<qint64>(ms, 0, kSliderLimit));
}

} // namespace

// player is both a member and a child of the panel. Members are destroyed before QWidget deletes
// its children, so the player has left the child list by then and is not deleted twice.
PlaybackPanel::PlaybackPanel(QWidget* parent) : QWidget(parent), player(this)
{
    setObjectName(QStringLiteral("playback"));
    // Found by name, so what the player itself reports can be waited for.
    player.setObjectName(QStringLiteral("playbackPlayer"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(kSpacing);

    waveform = new WaveformTimeline(this);
    waveform->setObjectName(QStringLiteral("playbackSeek"));
    waveform->setEnabled(false);
    layout->addWidget(waveform);

    const auto makeButton = [this](const QString& text, const char* name,
                                   QStyle::StandardPixmap icon, const QString& toolTip) {
        auto* button = new QPushButton(style()->standardIcon(icon), text, this);
        button->setObjectName(QLatin1String(name));
        button->setMinimumHeight(kButtonHeight);
        // Everything starts disabled; updateControls() enables what the selected file allows.
        button->setEnabled(false);
        if (!toolTip.isEmpty())
            button->setToolTip(toolTip);
        return button;
    };
    backButton = makeButton(tr("−&10 с"), "playbackBack", QStyle::SP_MediaSeekBackward,
                            tr("Перемотать на 10 секунд назад"));
    playButton = makeButton(tr("&Плей"), "playbackPlay", QStyle::SP_MediaPlay, QString());
    pauseButton = makeButton(tr("П&ауза"), "playbackPause", QStyle::SP_MediaPause, QString());
    forwardButton = makeButton(tr("+10 &с"), "playbackForward", QStyle::SP_MediaSeekForward,
                               tr("Перемотать на 10 секунд вперёд"));
    positionLabel = new QLabel(this);
    positionLabel->setObjectName(QStringLiteral("playbackPosition"));
    showPosition(0, 0);

    auto* row = new QHBoxLayout;
    for (QPushButton* button : {backButton, playButton, pauseButton, forwardButton})
        row->addWidget(button);
    row->addStretch();
    row->addWidget(positionLabel);
    layout->addLayout(row);

    player.setAudioOutput(&audioOutput);
    audioOutput.setVolume(kPlayerVolume);

    connect(playButton, &QPushButton::clicked, this, &PlaybackPanel::play);
    connect(pauseButton, &QPushButton::clicked, &player, &QMediaPlayer::pause);
    connect(backButton, &QPushButton::clicked, this, [this] { seekBy(-kJumpMs); });
    connect(forwardButton, &QPushButton::clicked, this, [this] { seekBy(kJumpMs); });

    connect(&player, &QMediaPlayer::positionChanged, this, &PlaybackPanel::positionChanged);
    connect(&player, &QMediaPlayer::durationChanged, this, &PlaybackPanel::durationChanged);
    connect(&player, &QMediaPlayer::playbackStateChanged, this, &PlaybackPanel::updateControls);
    connect(&player, &QMediaPlayer::mediaStatusChanged, this, &PlaybackPanel::updateControls);
    connect(&player, &QMediaPlayer::seekableChanged, this, &PlaybackPanel::updateControls);
    connect(&player, &QMediaPlayer::errorOccurred, this,
            [this](QMediaPlayer::Error, const QString& errorString) {
                emit statusMessage(tr("Не удалось воспроизвести: ") + errorString, kErrorMessageMs);
            });

    // A drag only previews the time; the seek happens on release.
    connect(waveform, &QSlider::sliderMoved, this,
            [this](int value) { showPosition(value, player.duration()); });
    // The panel's own setValue() calls block signals, so a position report does not come back here
    // as a seek. Changes made while the slider is held are left out as well.
    connect(waveform, &QSlider::valueChanged, this, [this](int value) {
        if (waveform->isEnabled() && !waveform->isSliderDown())
            player.setPosition(value);
    });
    connect(waveform, &WaveformTimeline::markerClicked, this, &PlaybackPanel::markerClicked);
}

PlaybackPanel::~PlaybackPanel()
{
    // The player outlives nothing it reports to: its last reports would reach
    // a panel whose members are already gone.
    disconnect(&player, nullptr, this, nullptr);
}

void PlaybackPanel::select(const QString& file, bool recorderIdle)
{
    path = file;
    idle = recorderIdle;
    const bool available = QFileInfo::exists(path);
    // An empty URL unloads the player, both for a missing file and while the recorder is busy.
    const QUrl wanted = available && idle ? QUrl::fromLocalFile(path) : QUrl();
    // Selecting the same file again leaves playback where it is; only a changed source stops it
    // and rewinds the timeline.
    if (wanted != player.source()) {
        player.stop();
        player.setSource(wanted);
        const QSignalBlocker blocker(waveform);
        waveform->setValue(0);
    }
    // The timeline gets the file even while the recorder is busy; only the player is kept from it.
    waveform->setAudioFile(available ? path : QString());
    updateControls();
}

void PlaybackPanel::play()
{
    // A call from outside follows the same rule as a click: while the button is disabled, nothing
    // happens.
    if (!playButton->isEnabled())
        return;
    const QUrl url = QUrl::fromLocalFile(path);
    // After release() the source is empty although path still names the file, so it has to be
    // loaded again here.
    if (player.source() != url)
        player.setSource(url);
    // A file that has played to its end starts over from the beginning.
    if (player.mediaStatus() == QMediaPlayer::EndOfMedia)
        player.setPosition(0);
    player.play();
}

void PlaybackPanel::pause()
{
    player.pause();
}

void PlaybackPanel::stop()
{
    player.stop();
}

void PlaybackPanel::release()
{
    player.stop();
    // Stopping alone would leave the file as the player's source. path is kept, so play() can
    // return to it while the file exists.
    player.setSource(QUrl());
}

// A usable file that is not loaded, as after release(), enables Play alone. Once loaded, Play and
// Pause take turns: Pause is enabled only while playing, Play when paused or stopped. The file's
// existence is checked anew on each run, so a deleted file disables everything at the next one.
void PlaybackPanel::updateControls()
{
    const bool usable = idle && QFileInfo::exists(path);
    const bool loaded = usable && player.source() == QUrl::fromLocalFile(path);
    const bool playing = player.playbackState() == QMediaPlayer::PlayingState;
    const bool seekable = loaded && player.isSeekable() && player.duration() > 0;

    playButton->setEnabled(usable && (!loaded || !playing));
    pauseButton->setEnabled(loaded && playing);
    waveform->setEnabled(seekable);
    backButton->setEnabled(seekable);
    forwardButton->setEnabled(seekable);
}

void PlaybackPanel::setMarkers(const QList<qint64>& positionsMs, qint64 durationMs)
{
    waveform->setMarkers(positionsMs, durationMs);
}

void PlaybackPanel::seekTo(qint64 positionMs)
{
    // An enabled timeline means that the loaded file can seek, as updateControls() last found it.
    if (!waveform->isEnabled())
        return;
    // std::clamp needs an upper bound no lower than the lower one; the inner max keeps it at 0 or
    // more whatever duration the player reports.
    player.setPosition(std::clamp<qint64>(positionMs, 0, std::max<qint64>(0, player.duration())));
}

void PlaybackPanel::seekBy(qint64 deltaMs)
{
    if (!waveform->isEnabled())
        return;
    // With a duration of 60000 ms, jumping back from 4000 gives -6000 and ends at 0, and jumping
    // forward from 55000 gives 65000 and ends at 60000.
    const qint64 target =
        std::clamp<qint64>(player.position() + deltaMs, 0, std::max<qint64>(0, player.duration()));
    player.setPosition(target);
}

void PlaybackPanel::positionChanged(qint64 position)
{
    // The user's drag wins over the player's reports.
    if (waveform->isSliderDown())
        return;
    {
        const QSignalBlocker blocker(waveform);
        waveform->setValue(sliderValue(position));
    }
    showPosition(position, player.duration());
}

void PlaybackPanel::durationChanged(qint64 duration)
{
    {
        // A smaller maximum can pull the slider's value down with it; unblocked, that change would
        // reach the player as a seek.
        const QSignalBlocker blocker(waveform);
        waveform->setMaximum(sliderValue(duration));
    }
    showPosition(player.position(), duration);
    // A duration above 0 is one of the conditions for seeking, so the controls are worked out
    // again.
    updateControls();
}

void PlaybackPanel::showPosition(qint64 position, qint64 duration)
{
    positionLabel->setText(formatDuration(position) + QStringLiteral(" / ") +
                           formatDuration(duration));
}

} // namespace tb
