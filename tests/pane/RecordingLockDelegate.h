#pragma once

// A lock delegate that writes down which of its calls came, in order.

#include "platform/gui/AuthorizationView.h"

#include <QStringList>

namespace pellora::testing {

class RecordingLockDelegate final : public platform::gui::AuthorizationViewDelegate {
public:
    void authorizationViewDidAuthorize(platform::gui::AuthorizationView&) override {
        calls.append("authorize");
    }
    void authorizationViewDidDeauthorize(platform::gui::AuthorizationView&) override {
        calls.append("deauthorize");
    }
    QStringList calls;
};

}  // namespace pellora::testing
