// One command line as the listener hands it over, any bytes: the runner decodes, cleans,
// searches the extension and splits the arguments. Whatever the line, the script it runs lies
// inside the scripts folder, and the argument parser agrees with a plain reading of the
// grammar: fields hold a space, a quote or a line break only when they were quoted.

#include "platform/ProcessLauncher.h"
#include "server/commands/ArgumentParser.h"
#include "server/commands/ScriptRunner.h"
#include "server/core/ServerHandler.h"
#include "tests/support/Fakes.h"
#include "tests/support/ManualRunLoop.h"

#include <QDir>

#include <cstdint>
#include <cstdlib>
#include <optional>

namespace {

using namespace pellora;

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

const QString kFolder = QStringLiteral("/srv/pellora scripts");

class RecordingLauncher final : public platform::ProcessLauncher {
public:
    platform::Status launch(const QString& program, const QStringList& arguments,
                            platform::ProcessEndHandler) override {
        launches.append(QStringList{program} + arguments);
        return platform::Status::success();
    }
    void releaseRunning() override {}
    QList<QStringList> launches;
};

bool isLineBreak(QChar c) {
    return c.unicode() >= 10 && c.unicode() <= 13;
}

// The argument grammar read as it is written down, character by character.
std::optional<QStringList> referenceRow(const QString& text) {
    if (text.isEmpty() || isLineBreak(text[0])) {
        return std::nullopt;
    }
    QStringList fields;
    const qsizetype n = text.size();
    qsizetype i = 0;
    while (true) {
        if (i < n && text[i] == u'"') {
            ++i;
            QString field;
            bool closed = false;
            while (i < n) {
                if (text[i] == u'"') {
                    if (i + 1 < n && text[i + 1] == u'"') {
                        field += u'"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    closed = true;
                    break;
                }
                field += text[i++];
            }
            if (!closed) {
                fields.append(QString());
                return fields;
            }
            fields.append(field);
        } else {
            const qsizetype start = i;
            while (i < n && text[i] != u' ' && text[i] != u'"' && !isLineBreak(text[i])) {
                ++i;
            }
            fields.append(text.mid(start, i - start));
        }
        if (i < n && text[i] == u' ') {
            ++i;
            continue;
        }
        return fields;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));

    // The parser on its own, on the exact bytes (ASan sees any read past them).
    const QString argumentPart = QString::fromLatin1(bytes);
    const std::optional<QStringList> row = server::parseArgumentRow(argumentPart);
    require(row == referenceRow(argumentPart));
    if (row && !argumentPart.contains(u'"')) {
        for (const QString& field : *row) {
            require(!field.contains(u' ') && !field.contains(u'\n') && !field.contains(u'\r'));
        }
    }

    // The whole line handling.
    platform::ManualRunLoop loop;
    testing::RecordingLog log;
    testing::MemoryDomainStore domains;
    domains.domains[QStringLiteral("de.brisel.pellora.prefpane")] = {
        {QStringLiteral("BPL_ScriptsLocation"), kFolder},
        {QStringLiteral("BCV_Host"), QStringLiteral("127.0.0.1")},
    };
    server::ServerHandler handler({loop, log, domains, nullptr, nullptr});
    RecordingLauncher launcher;
    server::ScriptRunner runner(handler, launcher, QStringLiteral("/usr/bin/osascript"));
    runner.handleLine(bytes, -1);

    require(launcher.launches.size() <= 1);
    for (const QStringList& launch : launcher.launches) {
        require(launch.size() >= 2 && launch[0] == QStringLiteral("/usr/bin/osascript"));
        const QString& script = launch[1];
        require(script.startsWith(kFolder + u'/'));
        require(QDir::cleanPath(script).startsWith(kFolder + u'/'));
        require(!script.split(u'/').contains(QStringLiteral("..")));
        require(script.endsWith(QStringLiteral(".scpt")) ||
                script.endsWith(QStringLiteral(".applescript")));
    }
    return 0;
}
