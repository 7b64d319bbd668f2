#pragma once

// A lock delegate that writes down which of its calls came, in order.

#include "panehost/AuthorizationView.h"

#include <QStringList>

namespace pellora::testing {

class RecordingLockDelegate final : public panehost::AuthorizationViewDelegate {
public:
    void authorizationViewDidAuthorize(panehost::AuthorizationView&) override {
        calls.append("authorize");
    }
    void authorizationViewDidDeauthorize(panehost::AuthorizationView&) override {
        calls.append("deauthorize");
    }
    QStringList calls;
};

}  // namespace pellora::testing
