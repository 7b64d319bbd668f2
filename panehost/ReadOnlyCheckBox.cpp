#include "panehost/ReadOnlyCheckBox.h"

namespace pellora::panehost {

ReadOnlyCheckBox::ReadOnlyCheckBox(QWidget* parent) : QCheckBox(parent) {}

void ReadOnlyCheckBox::setReadOnly(bool readOnly) {
    readOnly_ = readOnly;
}

void ReadOnlyCheckBox::nextCheckState() {
    // Every way of toggling it (mouse, space bar, mnemonic) comes through here.
    if (!readOnly_) {
        QCheckBox::nextCheckState();
    }
}

}  // namespace pellora::panehost
