/*
 * Creates the pane's view on the first request only; later calls return it and ignore their
 * `parent`.
 */
#include "platform/gui/PreferencePane.h"

namespace pellora::platform::gui {

PreferencePane::~PreferencePane() = default;

QWidget* PreferencePane::loadMainView(QWidget* parent) {
    if (mainView_ == nullptr) {
        mainView_ = createMainView(parent);
        mainViewDidLoad();
    }
    return mainView_;
}

}  // namespace pellora::platform::gui
