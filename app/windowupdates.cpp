/*
 * Adds the update controls to the main window and its settings dialog, and tells the update dialog
 * whether an install may go ahead. The result of a check arrives through UpdateClient::checked and
 * shows or hides the notice button. That button opens the dialog as it stands, while the one in
 * the settings also asks for a refresh. The central layout and the settings dialog with its layout
 * must exist before buildUpdates runs, because it inserts into both.
 */
#include "app/window.h"

#include "core/settingsstore.h"
#include "update/updatedialog.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace tb {

namespace {
constexpr auto kVersionText = TEMBREL_VERSION;
} // namespace

bool Window::canInstall() const
{
    return isIdle() && !exportJob.isRunning();
}

void Window::buildUpdates()
{
    // The dialog gets a callback instead of a value, so the answer reflects recording and export
    // state at the moment it asks.
    updateDialog = new UpdateDialog(
        &updates, [this] { return canInstall(); }, this);

    updateNotice = new QPushButton(centralWidget());
    updateNotice->setObjectName(QStringLiteral("updateNotice"));
    updateNotice->hide();
    // Goes in just before the last item: with three items the index is 2, and the old last one
    // stays at the bottom.
    centralLayout->insertWidget(centralLayout->count() - 1, updateNotice);

    auto* group = new QGroupBox(QStringLiteral("Обновления"), settingsDialog);
    auto* groupLayout = new QVBoxLayout(group);
    groupLayout->addWidget(
        new QLabel(QStringLiteral("Tembrel %1").arg(QLatin1String(kVersionText)), group));
    auto* checkAtStartup = new QCheckBox(QStringLiteral("Проверять обновления при запуске"), group);
    // Set before toggled is connected below, so loading the stored choice does not write it back.
    checkAtStartup->setChecked(loadUpdateCheckAtStartup());
    groupLayout->addWidget(checkAtStartup);
    auto* openUpdates = new QPushButton(QStringLiteral("Проверить обновления"), group);
    openUpdates->setObjectName(QStringLiteral("openUpdates"));
    groupLayout->addWidget(openUpdates);
    // The cast is unchecked, so the settings dialog must keep a box layout at its top level.
    auto* dialogLayout = static_cast<QBoxLayout*>(settingsDialog->layout());
    dialogLayout->insertWidget(dialogLayout->count() - 1, group);
    // The extra group must not squeeze the wrapped help text out of sight.
    settingsDialog->resize(settingsDialog->size().expandedTo(settingsDialog->sizeHint()));

    connect(&updates, &UpdateClient::checked, this, [this](bool available) {
        updateNotice->setText(QStringLiteral("Доступна версия ") + updates.available().version +
                              QStringLiteral(" — изменения и установка…"));
        // A later check that finds nothing hides the notice left by an earlier one.
        updateNotice->setVisible(available);
    });
    connect(updateNotice, &QPushButton::clicked, this, [this] {
        updateDialog->show();
        updateDialog->raise();
    });
    connect(openUpdates, &QPushButton::clicked, this, [this] {
        updateDialog->show();
        updateDialog->raise();
        updateDialog->refresh();
    });
    connect(checkAtStartup, &QCheckBox::toggled, this, &saveUpdateCheckAtStartup);
}

} // namespace tb
