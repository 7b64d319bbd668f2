#pragma once

// A check box that can be read-only, as a line edit can: it keeps its normal look, its focus
// and its name for screen readers, but neither a click, a key nor its mnemonic changes it.
// A disabled check box would grey its text out, which the person could hardly read.

#include "panehost/PaneHostExport.h"

#include <QCheckBox>

namespace pellora::panehost {

class PELLORA_PANEHOST_EXPORT ReadOnlyCheckBox : public QCheckBox {
    Q_OBJECT

public:
    explicit ReadOnlyCheckBox(QWidget* parent = nullptr);

    bool isReadOnly() const { return readOnly_; }
    void setReadOnly(bool readOnly);

protected:
    void nextCheckState() override;

private:
    bool readOnly_ = false;
};

}  // namespace pellora::panehost
