#pragma once

#include "update/updateclient.h"

#include <QPushButton>

#include <functional>
#include <memory>

namespace tb {

class UpdateDialog;

// The main panel's notice of a newer release, with the update client and the
// dialog it opens. Hidden until a check finds an update.
class UpdateNotice : public QPushButton
{
    Q_OBJECT

public:
    // The dialog is a child of dialogParent; canInstall says whether nothing
    // runs that installing would cut off.
    UpdateNotice(QWidget* dialogParent, std::function<bool()> canInstall, QWidget* parent);
    ~UpdateNotice() override;

    void check();
    // Shows the dialog; with a fresh check when the user asked for one.
    void openDialog();
    void openDialogAndCheck();
    // Drops the request in flight and closes the dialog.
    void cancel();

private:
    UpdateClient updates;
    // Shows the client above, so it must go first.
    std::unique_ptr<UpdateDialog> dialog;
};

} // namespace tb
