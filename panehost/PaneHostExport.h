#pragma once

// The preferences host's library is shared by the host and every pane, so that the pane base
// class and the widgets panes use exist once in the process. Only what is marked here is
// visible outside the library.

#include <QtGlobal>

#if defined(pellora_panehost_EXPORTS)
#define PELLORA_PANEHOST_EXPORT Q_DECL_EXPORT
#else
#define PELLORA_PANEHOST_EXPORT Q_DECL_IMPORT
#endif
