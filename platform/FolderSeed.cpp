/*
 * Fills a new folder from a template in three layers, each calling the one before. The first makes
 * the folder and copies the files, the second skips that when a record file exists and writes the
 * record afterwards, and the third turns the outcome into log lines. One result struct travels up
 * through them, and its problem text can be set even when the outcome is not a failure.
 */
#include "platform/FolderSeed.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace pellora::platform {

FolderSeedResult seedFolder(const QString& templateFolder, const QString& folder) {
    using Outcome = FolderSeedResult::Outcome;
    const QFileInfo target(folder);
    // A link whose target is gone also counts as something standing there, though exists() alone
    // would say no.
    if (target.exists() || target.isSymLink()) {
        return {Outcome::AlreadyExists, 0, {}};
    }
    const QDir source(templateFolder);
    if (!source.exists()) {
        return {Outcome::Failed, 0, QStringLiteral("There is no folder %1.").arg(templateFolder)};
    }
    // mkdir fails when the folder appeared in the meantime: only a folder made here is filled.
    QDir().mkpath(target.absolutePath());
    // mkpath reports success for a folder that is already there, so it makes only the parents; the
    // last step needs mkdir to tell who made the folder.
    if (!QDir().mkdir(folder)) {
        if (QFileInfo::exists(folder)) {
            return {Outcome::AlreadyExists, 0, {}};
        }
        return {Outcome::Failed, 0, QStringLiteral("Cannot create the folder %1.").arg(folder)};
    }
    FolderSeedResult result{Outcome::Created, 0, {}};
    const QStringList names = source.entryList(QDir::Files | QDir::Hidden, QDir::Name);
    for (const QString& name : names) {
        QFile file(source.absoluteFilePath(name));
        // QFile::copy refuses an existing target, so nothing is ever replaced.
        if (file.copy(folder + QLatin1Char('/') + name)) {
            ++result.filesCopied;
        } else if (result.problem.isEmpty()) {
            // Only the first failure is described, and the loop goes on. If the second of three
            // files fails, the result is Failed with filesCopied at 2 and a problem naming that
            // second file.
            result.outcome = Outcome::Failed;
            result.problem =
                QStringLiteral("Cannot copy %1: %2").arg(file.fileName(), file.errorString());
        }
    }
    return result;
}

FolderSeedResult seedFolderOnce(const QString& templateFolder, const QString& folder,
                                const QString& record) {
    using Outcome = FolderSeedResult::Outcome;
    if (QFileInfo::exists(record)) {
        return {Outcome::ProvidedBefore, 0, {}};
    }
    FolderSeedResult result = seedFolder(templateFolder, folder);
    // A failed seeding is tried again at the next start.
    if (result.outcome == Outcome::Failed) {
        return result;
    }
    QDir().mkpath(QFileInfo(record).absolutePath());
    QFile file(record);
    // Writes are buffered, so a full disk may show only at the flush. The path inside is not read
    // back here; the check above looks only at whether the record exists.
    if (!file.open(QIODevice::WriteOnly) || file.write(folder.toUtf8() + '\n') < 0 ||
        !file.flush()) {
        result.problem = QStringLiteral("Cannot note that %1 was provided, in %2: %3")
                             .arg(folder, record, file.errorString());
    }
    return result;
}

void provideSampleScripts(const QString& templateFolder, const QString& folder,
                          const QString& record, Log& log) {
    const FolderSeedResult result = seedFolderOnce(templateFolder, folder, record);
    if (result.outcome == FolderSeedResult::Outcome::Created) {
        log.write(
            QStringLiteral("Copied %1 sample scripts to %2").arg(result.filesCopied).arg(folder));
    }
    // A folder that was created but could not be recorded gives two lines, the count above and the
    // problem below. One that was found there or provided before, with no problem, gives none.
    if (result.outcome == FolderSeedResult::Outcome::Failed) {
        log.write(QStringLiteral("Could not copy the sample scripts: %1").arg(result.problem));
    } else if (!result.problem.isEmpty()) {
        log.write(result.problem);
    }
}

}  // namespace pellora::platform
