#pragma once

// The texts of the preferences host and of its parts that panes show (the administrator lock
// and the authority's answers), in the user's language. English needs no translation.

#include "panehost/PaneHostExport.h"

#include <QLocale>

class QTranslator;

namespace pellora::panehost {

// Loads the host's translation for `locale` into `translator`; false when there is none,
// as for English. The caller installs it and keeps it for as long as windows show texts.
PELLORA_PANEHOST_EXPORT bool loadHostTranslations(QTranslator& translator,
                                                  const QLocale& locale = QLocale());

// Loads Qt's own texts for `locale` (standard buttons, the file dialog, ...) from where Qt's
// translations are installed; false when there are none, as for English or when the
// translations are not installed.
PELLORA_PANEHOST_EXPORT bool loadQtTranslations(QTranslator& translator,
                                                const QLocale& locale = QLocale());

}  // namespace pellora::panehost
