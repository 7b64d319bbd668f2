#pragma once

// Fills a folder that does not exist yet with copies of the files of a template folder, so a
// new user starts with examples. A folder that exists already is left exactly as it is.

#include "platform/Log.h"

#include <QString>

namespace pellora::platform {

struct FolderSeedResult {
    enum class Outcome {
        Created,         // the folder was made here and the template's files copied into it
        AlreadyExists,   // the folder (or something under that name) was there; nothing touched
        Failed,          // see `problem`; what could be made or copied stays
        ProvidedBefore,  // the record says it was done before; nothing looked at or touched
    };
    Outcome outcome;
    int filesCopied = 0;
    QString problem;
};

// Creates `folder` (and its missing parents) and copies every regular file of
// `templateFolder` into it, keeping the files' permissions. Copies only into a folder it made
// itself and never replaces a file, so a user's own file of the same name always stays.
FolderSeedResult seedFolder(const QString& templateFolder, const QString& folder);

// seedFolder done once in the life of `record`, a file that remembers that the folder was
// provided (made here, or found there already). While the record exists nothing is done
// again, so a folder the user removed stays removed. A record that cannot be written is
// told in `problem`; the outcome is still that of the seeding.
FolderSeedResult seedFolderOnce(const QString& templateFolder, const QString& folder,
                                const QString& record);

// seedFolderOnce for the sample scripts, with what it did or could not do written to `log`.
void provideSampleScripts(const QString& templateFolder, const QString& folder,
                          const QString& record, Log& log);

}  // namespace pellora::platform
