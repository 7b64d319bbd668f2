/*
 * Tries names such as pellora-gui_de_AT, then pellora-gui_de, in the embedded resources; false
 * means that no file loaded.
 */
#include "platform/gui/Translations.h"

#include <QTranslator>

namespace pellora::platform::gui {

bool loadHostTranslations(QTranslator& translator, const QLocale& locale) {
    return translator.load(locale, QStringLiteral("pellora-gui"), QStringLiteral("_"),
                           QStringLiteral(":/pellora-gui/i18n"));
}

}  // namespace pellora::platform::gui
