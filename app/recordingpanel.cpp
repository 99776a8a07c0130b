#include "app/recordingpanel.h"

#include "core/texthelpers.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace tb {

namespace {

constexpr int kMarginHorizontal = 22;
constexpr int kMarginVertical = 18;
constexpr int kSpacing = 14;
constexpr int kIconSize = 40;
constexpr int kButtonHeight = 38;
constexpr int kFullLevel = 100;

int levelPercent(float value)
{
    if (value < 0.0f)
        return 0;
    if (value > 1.0f)
        return kFullLevel;
    return static_cast<int>(value * float(kFullLevel));
}

} // namespace

RecordingPanel::RecordingPanel(QWidget* parent) : QWidget(parent)
{
    mainLayout = new QVBoxLayout(this);
    mainLayout->setContentsMargins(kMarginHorizontal, kMarginVertical, kMarginHorizontal,
                                   kMarginVertical);
    mainLayout->setSpacing(kSpacing);

    auto* header = new QHBoxLayout;
    auto* icon = new QLabel(this);
    icon->setPixmap(QIcon(QStringLiteral(":/app-icon.png")).pixmap(kIconSize, kIconSize));
    auto* name = new QLabel(QStringLiteral("Tembrel"), this);
    name->setStyleSheet(QStringLiteral("font-size:25px;font-weight:650"));
    auto* openJournal = new QPushButton(QStringLiteral("Журнал"), this);
    openJournal->setObjectName(QStringLiteral("openJournal"));
    auto* openSettings = new QPushButton(QStringLiteral("Настройки"), this);
    openSettings->setObjectName(QStringLiteral("openSettings"));
    header->addWidget(icon);
    header->addWidget(name);
    header->addStretch();
    header->addWidget(openJournal);
    header->addWidget(openSettings);
    mainLayout->addLayout(header);

    auto* call = new QGroupBox(QStringLiteral("Созвон"), this);
    call->setObjectName(QStringLiteral("call"));
    auto* callLayout = new QVBoxLayout(call);

    auto* row1 = new QHBoxLayout;
    titleEdit = new QLineEdit(call);
    titleEdit->setObjectName(QStringLiteral("callTitle"));
    titleEdit->setPlaceholderText(QStringLiteral("Название созвона — можно оставить пустым"));
    timerLabel = new QLabel(QStringLiteral("00:00:00"), call);
    timerLabel->setObjectName(QStringLiteral("timer"));
    timerLabel->setStyleSheet(
        QStringLiteral("font-size:30px;font-weight:600;font-family:monospace"));
    row1->addWidget(titleEdit);
    row1->addWidget(timerLabel);
    callLayout->addLayout(row1);

    auto* row2 = new QHBoxLayout;
    recordButton = new QPushButton(QStringLiteral("●  Начать запись"), call);
    recordButton->setObjectName(QStringLiteral("record"));
    pauseButton = new QPushButton(QStringLiteral("Пауза"), call);
    pauseButton->setObjectName(QStringLiteral("pause"));
    stopButton = new QPushButton(QStringLiteral("Остановить"), call);
    stopButton->setObjectName(QStringLiteral("stop"));
    for (QPushButton* button : {recordButton, pauseButton, stopButton}) {
        button->setMinimumHeight(kButtonHeight);
        row2->addWidget(button);
    }
    row2->addStretch();
    statusLabel = new QLabel(QStringLiteral("Готов к записи"), call);
    statusLabel->setObjectName(QStringLiteral("recordingStatus"));
    row2->addWidget(statusLabel);
    callLayout->addLayout(row2);

    auto* row3 = new QHBoxLayout;
    auto* left = new QVBoxLayout;
    microphoneLabel = new QLabel(QStringLiteral("Микрофон"), call);
    microphoneLabel->setObjectName(QStringLiteral("microphoneSource"));
    microphoneLabel->setWordWrap(true);
    microphoneLevel = new QProgressBar(call);
    microphoneLevel->setObjectName(QStringLiteral("microphoneLevel"));
    microphoneLevel->setTextVisible(false);
    left->addWidget(microphoneLabel);
    left->addWidget(microphoneLevel);
    auto* right = new QVBoxLayout;
    systemLabel = new QLabel(QStringLiteral("Звук собеседников"), call);
    systemLabel->setObjectName(QStringLiteral("otherSideSource"));
    systemLabel->setWordWrap(true);
    systemLevel = new QProgressBar(call);
    systemLevel->setObjectName(QStringLiteral("otherSideLevel"));
    systemLevel->setTextVisible(false);
    right->addWidget(systemLabel);
    right->addWidget(systemLevel);
    row3->addLayout(left);
    row3->addLayout(right);
    callLayout->addLayout(row3);

    mainLayout->addWidget(call);
    mainLayout->addStretch();

    connect(recordButton, &QPushButton::clicked, this, &RecordingPanel::recordRequested);
    connect(pauseButton, &QPushButton::clicked, this, [this] {
        if (state == State::Paused)
            emit resumeRequested();
        else
            emit pauseRequested();
    });
    connect(stopButton, &QPushButton::clicked, this, &RecordingPanel::stopRequested);
    connect(openJournal, &QPushButton::clicked, this, &RecordingPanel::journalRequested);
    connect(openSettings, &QPushButton::clicked, this, &RecordingPanel::settingsRequested);
}

void RecordingPanel::addNotice(QWidget* notice)
{
    // Above the trailing stretch, so that it sits right below the call.
    mainLayout->insertWidget(mainLayout->count() - 1, notice);
}

QString RecordingPanel::title() const
{
    return titleEdit->text();
}

void RecordingPanel::setState(State next)
{
    state = next;
    const bool idle = next == State::Idle || next == State::Failed;
    recordButton->setEnabled(idle);
    titleEdit->setEnabled(idle);
    const bool running = next == State::Recording || next == State::Paused;
    pauseButton->setEnabled(running);
    stopButton->setEnabled(running);
    pauseButton->setText(next == State::Paused ? QStringLiteral("Продолжить")
                                               : QStringLiteral("Пауза"));
    switch (next) {
    case State::Starting:
        statusLabel->setText(QStringLiteral("Подготовка…"));
        break;
    case State::Recording:
        statusLabel->setText(QStringLiteral("● Записываем"));
        break;
    case State::Paused:
        statusLabel->setText(QStringLiteral("На паузе"));
        break;
    case State::Finalizing:
        statusLabel->setText(QStringLiteral("Сохраняем…"));
        break;
    case State::Failed:
        statusLabel->setText(QStringLiteral("Запись завершена с ошибкой"));
        break;
    default:
        statusLabel->setText(QStringLiteral("Готов к записи"));
        break;
    }
}

void RecordingPanel::setRecordEnabled(bool enabled)
{
    recordButton->setEnabled(enabled);
}

void RecordingPanel::showDuration(qint64 durationMs)
{
    timerLabel->setText(formatDuration(durationMs));
}

void RecordingPanel::showLevels(float microphone, float otherSide)
{
    microphoneLevel->setValue(levelPercent(microphone));
    systemLevel->setValue(levelPercent(otherSide));
}

void RecordingPanel::showMicrophoneSource(const QString& description)
{
    microphoneLabel->setText(description);
}

void RecordingPanel::showOtherSideSource(const QString& description)
{
    systemLabel->setText(description);
}

} // namespace tb
