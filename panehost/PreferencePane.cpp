/*
 * Builds a pane's view on first request; the QPointer turns null if the view is deleted, allowing
 * a rebuild.
 */
#include "panehost/PreferencePane.h"

namespace pellora::panehost {

PreferencePane::~PreferencePane() = default;

QWidget* PreferencePane::loadMainView(QWidget* parent) {
    if (mainView_ == nullptr) {
        mainView_ = createMainView(parent);
        mainViewDidLoad();
    }
    return mainView_;
}

}  // namespace pellora::panehost
