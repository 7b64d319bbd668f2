/*
 * Loads translations by locale name, falling back from specific to general: for de_AT,
 * pellora-gui_de_AT is tried before pellora-gui_de.
 */
#include "panehost/Translations.h"

#include <QLibraryInfo>
#include <QTranslator>

namespace pellora::panehost {

bool loadHostTranslations(QTranslator& translator, const QLocale& locale) {
    // The leading ":/" reads from resources compiled into the program, not from disk.
    return translator.load(locale, QStringLiteral("pellora-gui"), QStringLiteral("_"),
                           QStringLiteral(":/pellora-gui/i18n"));
}

bool loadQtTranslations(QTranslator& translator, const QLocale& locale) {
    return translator.load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                           QLibraryInfo::path(QLibraryInfo::TranslationsPath));
}

}  // namespace pellora::panehost
