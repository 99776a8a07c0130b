/*
 * A button that appears when the update client reports a newer release and opens the dialog on a
 * click. The dialog is given a pointer to the same client.
 */
#include "app/updatenotice.h"

#include "update/updatedialog.h"

namespace tb {

UpdateNotice::UpdateNotice(QWidget* dialogParent, std::function<bool()> canInstall, QWidget* parent)
    : QPushButton(parent),
      dialog(std::make_unique<UpdateDialog>(&updates, std::move(canInstall), dialogParent))
{
    setObjectName(QStringLiteral("updateNotice"));
    hide();

    connect(&updates, &UpdateClient::checked, this, [this](bool available) {
        setText(tr("Доступна версия ") + updates.available().version +
                tr(" — изменения и установка…"));
        // A later check that finds nothing hides the notice again.
        setVisible(available);
    });
    connect(this, &QPushButton::clicked, this, &UpdateNotice::openDialog);
}

// Defined here, where UpdateDialog is a complete type that unique_ptr can delete.
UpdateNotice::~UpdateNotice() = default;

void UpdateNotice::check()
{
    updates.check();
}

void UpdateNotice::openDialog()
{
    dialog->show();
    dialog->raise();
}

void UpdateNotice::openDialogAndCheck()
{
    openDialog();
    dialog->refresh();
}

void UpdateNotice::cancel()
{
    updates.cancel();
    dialog->close();
}

} // namespace tb
