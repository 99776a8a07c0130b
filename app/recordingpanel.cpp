/*
 * Builds the recording view and shows the recorder's state in it, without a recorder of its own.
 * Clicks leave as request signals and change no state here; the owner answers through setState()
 * and the show methods. setState() stores the state, which togglePause() reads later, and derives
 * the buttons, the title field and the status text from it. callEnded() clears what belonged to
 * the finished call and shows where its file went.
 */
#include "app/recordingpanel.h"

#include "core/texthelpers.h"
#include "widgets/levelmeter.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace tb {

namespace {

constexpr int kMarginHorizontal = 22;
constexpr int kMarginVertical = 18;
constexpr int kSpacing = 14;
constexpr int kIconSize = 40;
constexpr int kButtonHeight = 38;

// A function and not a constant: tr() then runs when the text is needed, while a constant at file
// scope would be filled before main() could install a translator.
QString pauseText()
{
    return RecordingPanel::tr("&Пауза");
}

QString resumeText()
{
    return RecordingPanel::tr("&Продолжить");
}

// The widest of the texts a button takes turns showing, so that changing it
// moves nothing beside it.
int widestText(const QPushButton* button, const QStringList& texts)
{
    int widest = 0;
    for (const QString& text : texts) {
        // A button never shown is enough for a size hint, which includes the style's own margins
        // around the text. With hints of 90 and 120, the result is 120. setStyle() takes no
        // ownership, so the button's style outlives the probe.
        QPushButton probe(text);
        probe.setFont(button->font());
        probe.setStyle(button->style());
        widest = std::max(widest, probe.sizeHint().width());
    }
    return widest;
}

} // namespace

RecordingPanel::RecordingPanel(QWidget* parent) : QWidget(parent)
{
    // Kept as a member because addNotice() inserts into it later.
    mainLayout = new QVBoxLayout(this);
    mainLayout->setContentsMargins(kMarginHorizontal, kMarginVertical, kMarginHorizontal,
                                   kMarginVertical);
    mainLayout->setSpacing(kSpacing);

    auto* header = new QHBoxLayout;
    auto* icon = new QLabel(this);
    icon->setPixmap(QIcon(QStringLiteral(":/app-icon.png")).pixmap(kIconSize, kIconSize));
    auto* name = new QLabel(QStringLiteral("Tembrel"), this);
    name->setStyleSheet(QStringLiteral("font-size:25px;font-weight:650"));
    auto* openJournal = new QPushButton(tr("&Журнал"), this);
    openJournal->setObjectName(QStringLiteral("openJournal"));
    auto* openSettings = new QPushButton(tr("&Настройки"), this);
    openSettings->setObjectName(QStringLiteral("openSettings"));
    header->addWidget(icon);
    header->addWidget(name);
    header->addStretch();
    header->addWidget(openJournal);
    header->addWidget(openSettings);
    mainLayout->addLayout(header);

    auto* call = new QGroupBox(tr("Созвон"), this);
    call->setObjectName(QStringLiteral("call"));
    auto* callLayout = new QVBoxLayout(call);

    auto* row1 = new QHBoxLayout;
    titleEdit = new QLineEdit(call);
    titleEdit->setObjectName(QStringLiteral("callTitle"));
    titleEdit->setPlaceholderText(tr("Название созвона — можно оставить пустым"));
    timerLabel = new QLabel(QStringLiteral("00:00:00"), call);
    timerLabel->setObjectName(QStringLiteral("timer"));
    timerLabel->setStyleSheet(
        QStringLiteral("font-size:30px;font-weight:600;font-family:monospace"));
    row1->addWidget(titleEdit);
    row1->addWidget(timerLabel);
    callLayout->addLayout(row1);

    auto* row2 = new QHBoxLayout;
    recordButton = new QPushButton(tr("●  Начать &запись"), call);
    recordButton->setObjectName(QStringLiteral("record"));
    pauseButton = new QPushButton(pauseText(), call);
    pauseButton->setObjectName(QStringLiteral("pause"));
    stopButton = new QPushButton(tr("&Остановить"), call);
    stopButton->setObjectName(QStringLiteral("stop"));
    // Asks nothing: a moment is marked while it is heard, and named later
    // in the journal.
    markButton = new QPushButton(tr("От&метка"), call);
    markButton->setObjectName(QStringLiteral("mark"));
    markButton->setToolTip(tr("Отметить этот момент записи (Ctrl+M)"));
    for (QPushButton* button : {recordButton, pauseButton, stopButton, markButton}) {
        button->setMinimumHeight(kButtonHeight);
        row2->addWidget(button);
    }
    // The list must hold each text that setState() gives this button; one left out could still
    // widen it and shift the row.
    pauseButton->setMinimumWidth(widestText(pauseButton, {pauseText(), resumeText()}));
    // The stretch takes up the free width, so a status text of another length does not move the
    // buttons.
    row2->addStretch();
    statusLabel = new QLabel(tr("Готов к записи"), call);
    statusLabel->setObjectName(QStringLiteral("recordingStatus"));
    row2->addWidget(statusLabel);
    callLayout->addLayout(row2);

    auto* row3 = new QHBoxLayout;
    auto* left = new QVBoxLayout;
    microphoneLabel = new QLabel(tr("Микрофон"), call);
    microphoneLabel->setObjectName(QStringLiteral("microphoneSource"));
    microphoneLabel->setWordWrap(true);
    microphoneLevel = new LevelMeter(tr("Микрофон"), call);
    microphoneLevel->setObjectName(QStringLiteral("microphoneLevel"));
    left->addWidget(microphoneLabel);
    left->addWidget(microphoneLevel);
    auto* right = new QVBoxLayout;
    systemLabel = new QLabel(tr("Звук собеседников"), call);
    systemLabel->setObjectName(QStringLiteral("otherSideSource"));
    systemLabel->setWordWrap(true);
    systemLevel = new LevelMeter(tr("Звук собеседников"), call);
    systemLevel->setObjectName(QStringLiteral("otherSideLevel"));
    right->addWidget(systemLabel);
    right->addWidget(systemLevel);
    row3->addLayout(left);
    row3->addLayout(right);
    callLayout->addLayout(row3);

    savedLabel = new QLabel(call);
    savedLabel->setObjectName(QStringLiteral("savedFile"));
    savedLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    savedLabel->setWordWrap(true);
    // Hidden until callEnded() brings a path.
    savedLabel->hide();
    callLayout->addWidget(savedLabel);

    libraryWarning = new QLabel(call);
    libraryWarning->setObjectName(QStringLiteral("libraryWarning"));
    libraryWarning->setWordWrap(true);
    libraryWarning->setStyleSheet(QStringLiteral("color:#b00020"));
    libraryWarning->hide();
    callLayout->addWidget(libraryWarning);

    mainLayout->addWidget(call);
    // addNotice() relies on this stretch being the last item of the layout.
    mainLayout->addStretch();

    connect(recordButton, &QPushButton::clicked, this, &RecordingPanel::recordRequested);
    // One button stands for two requests, so its click goes through togglePause(), which picks the
    // signal by the current state.
    connect(pauseButton, &QPushButton::clicked, this, &RecordingPanel::togglePause);
    connect(stopButton, &QPushButton::clicked, this, &RecordingPanel::stopRequested);
    connect(markButton, &QPushButton::clicked, this, &RecordingPanel::markRequested);
    connect(openJournal, &QPushButton::clicked, this, &RecordingPanel::journalRequested);
    connect(openSettings, &QPushButton::clicked, this, &RecordingPanel::settingsRequested);
}

// Independent of setState(): a warning stays through changes of state until an empty text takes it
// down.
void RecordingPanel::showLibraryWarning(const QString& text)
{
    libraryWarning->setText(text);
    libraryWarning->setVisible(!text.isEmpty());
}

// The layout starts with three items: header, call group and stretch. The first notice therefore
// goes in at index 2, and the next at index 3, below the first. Inserting also makes the panel the
// notice's parent, so the panel deletes it in the end.
void RecordingPanel::addNotice(QWidget* notice)
{
    // Above the trailing stretch, so that it sits right below the call.
    mainLayout->insertWidget(mainLayout->count() - 1, notice);
}

// Has to be read before callEnded(), which empties the field.
QString RecordingPanel::title() const
{
    return titleEdit->text();
}

void RecordingPanel::setState(State next)
{
    state = next;
    // Failed counts as idle, so that after an error the next call can be named and started.
    const bool idle = next == State::Idle || next == State::Failed;
    recordButton->setEnabled(idle);
    titleEdit->setEnabled(idle);
    // Starting and Finalizing are neither idle nor running: all four call buttons and the title
    // field are disabled during them, while the journal and settings buttons stay as they are.
    const bool running = next == State::Recording || next == State::Paused;
    pauseButton->setEnabled(running);
    stopButton->setEnabled(running);
    markButton->setEnabled(running);
    pauseButton->setText(next == State::Paused ? resumeText() : pauseText());
    // The last saved file stays on show after a call and goes away only when the next one starts.
    if (next == State::Starting)
        savedLabel->hide();
    switch (next) {
    case State::Starting:
        statusLabel->setText(tr("Подготовка…"));
        break;
    case State::Recording:
        statusLabel->setText(tr("● Записываем"));
        break;
    case State::Paused:
        statusLabel->setText(tr("На паузе"));
        break;
    case State::Finalizing:
        statusLabel->setText(tr("Сохраняем…"));
        break;
    case State::Failed:
        statusLabel->setText(tr("Запись завершена с ошибкой"));
        break;
    // Covers Idle and any other state without a text of its own.
    default:
        statusLabel->setText(tr("Готов к записи"));
        break;
    }
}

// Touches the record button alone, and lasts only until the next setState(), which sets it again
// from the state. To hold a button disabled in Idle, this has to be called after setState().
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
    microphoneLevel->setLevel(microphone);
    systemLevel->setLevel(otherSide);
}

// Leaves the state, the status text and the timer alone: they change through setState() and
// showDuration().
void RecordingPanel::callEnded(const QString& savedPath)
{
    microphoneLevel->reset();
    systemLevel->reset();
    titleEdit->clear();
    // With an empty path the label is hidden, so the bare prefix set below is not seen.
    savedLabel->setVisible(!savedPath.isEmpty());
    savedLabel->setText(tr("Сохранено: ") + savedPath);
}

bool RecordingPanel::isEditingTitle() const
{
    return titleEdit->hasFocus();
}

// Goes by the stored state and not by the button, so a call in any state but Recording or Paused
// does nothing. The state changes only in setState(): two calls before the owner answers send the
// same request twice.
void RecordingPanel::togglePause()
{
    if (state == State::Paused)
        emit resumeRequested();
    else if (state == State::Recording)
        emit pauseRequested();
}

// Replaces the general name given in the constructor. callEnded() does not restore it, so the last
// description stays until another one is set.
void RecordingPanel::showMicrophoneSource(const QString& description)
{
    microphoneLabel->setText(description);
}

void RecordingPanel::showOtherSideSource(const QString& description)
{
    systemLabel->setText(description);
}

} // namespace tb
