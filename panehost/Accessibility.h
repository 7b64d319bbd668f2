#pragma once

// How assistive technologies see the host's own widgets: the preferences window is a frame,
// as every top-level application window is, and a message frame is an alert, which screen
// readers announce when it appears.

#include "panehost/PaneHostExport.h"

namespace pellora::panehost {

// Makes Qt's accessibility use these roles; each call after the first does nothing.
PELLORA_PANEHOST_EXPORT void installAccessibleRoles();

}  // namespace pellora::panehost
