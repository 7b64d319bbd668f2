// Qt's own texts in the window (standard buttons, the file dialog) follow the user's language,
// from the translations Qt installs.

#include "panehost/Translations.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QTranslator>

#include <gtest/gtest.h>

namespace pellora::testing {
namespace {

TEST(QtTranslations, GermanGivesQtsOwnButtonsAndFileDialogInGerman) {
    if (!QDir(QLibraryInfo::path(QLibraryInfo::TranslationsPath))
             .exists(QStringLiteral("qtbase_de.qm"))) {
        GTEST_SKIP() << "Qt's translations (qt6-translations-l10n) are not installed";
    }
    QTranslator german;
    ASSERT_TRUE(panehost::loadQtTranslations(german, QLocale(QLocale::German, QLocale::Germany)));
    QCoreApplication::installTranslator(&german);
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Abbrechen"));
    EXPECT_EQ(QCoreApplication::translate("QFileDialog", "Look in:"), QStringLiteral("Suchen in:"));
    QCoreApplication::removeTranslator(&german);
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Cancel"));
}

}  // namespace
}  // namespace pellora::testing
