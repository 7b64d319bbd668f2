#include "panehost/Translations.h"

#include <QTranslator>

namespace pellora::panehost {

bool loadHostTranslations(QTranslator& translator, const QLocale& locale) {
    return translator.load(locale, QStringLiteral("pellora-gui"), QStringLiteral("_"),
                           QStringLiteral(":/pellora-gui/i18n"));
}

}  // namespace pellora::panehost
