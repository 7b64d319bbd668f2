// One command line as the listener hands it over, any bytes: the runner decodes, cleans,
// searches the extension and splits the arguments. Whatever the line, the script it runs lies
// inside the scripts folder and it gets never more arguments than the line has fields; rows
// written from any fields read back as those fields, and a command written that way runs
// with exactly its arguments.

#include "platform/ProcessLauncher.h"
#include "server/commands/ArgumentParser.h"
#include "server/commands/ScriptRunner.h"
#include "server/core/ServerHandler.h"
#include "tests/support/Fakes.h"
#include "tests/support/ManualRunLoop.h"

#include <QDir>

#include <algorithm>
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
const QString kInterpreter = QStringLiteral("/usr/bin/osascript");

bool isLineBreak(char c) {
    return c >= 10 && c <= 13;
}

// Writes fields as a row the way a sender would: a field in double quotes (its quotes
// doubled) when it is empty or holds a space, a quote or a line break, else as it is.
QByteArray encodeRow(const QByteArrayList& fields) {
    QByteArrayList written;
    for (const QByteArray& field : fields) {
        const bool plain = !field.isEmpty() && std::none_of(field.begin(), field.end(), [](char c) {
            return c == ' ' || c == '"' || isLineBreak(c);
        });
        written.append(plain ? field : '"' + QByteArray(field).replace("\"", "\"\"") + '"');
    }
    return written.join(' ');
}

// Fields cut from the bytes at every 0x00, each byte mapped to one of the `alphabet`'s pieces.
QByteArrayList fieldsFrom(const QByteArray& bytes, const QByteArrayList& alphabet) {
    QByteArrayList fields;
    for (const QByteArray& piece : bytes.split('\0')) {
        QByteArray field;
        for (const char byte : piece) {
            field += alphabet[static_cast<uint8_t>(byte) % alphabet.size()];
        }
        fields.append(field);
    }
    return fields;
}

QList<QStringList> launchesFor(const QByteArray& line) {
    platform::ManualRunLoop loop;
    testing::RecordingLog log;
    testing::MemoryDomainStore domains;
    domains.domains[QStringLiteral("de.brisel.pellora.prefpane")] = {
        {QStringLiteral("BPL_ScriptsLocation"), kFolder},
        {QStringLiteral("BCV_Host"), QStringLiteral("127.0.0.1")},
    };
    server::ServerHandler handler({loop, log, domains, nullptr, nullptr});
    testing::RecordingLauncher launcher;
    testing::SettableSessionEnvironment environment;
    testing::RecordingRunOutput output;
    server::ScriptRunner runner(handler, loop, log, launcher, kInterpreter, environment, output);
    runner.handleLine(line, -1);
    QList<QStringList> launches;
    for (const testing::RecordingLauncher::Launch& launch : launcher.launches) {
        launches.append(QStringList{launch.program} + launch.arguments);
    }
    return launches;
}

// The argument parser on any bytes.
void checkParser(const QByteArray& text) {
    const std::optional<QByteArrayList> row = server::parseArgumentRow(text);
    require(row.has_value() == (!text.isEmpty() && !isLineBreak(text[0])));
    if (!row) {
        return;
    }
    // Never more fields than spaces to separate them, never more bytes than given.
    require(row->size() <= text.count(' ') + 1);
    qsizetype bytes = 0;
    for (const QByteArray& field : *row) {
        bytes += field.size();
    }
    require(bytes <= text.size());
    // Without quotes the row is the text up to its first line break, cut at every space.
    if (!text.contains('"')) {
        qsizetype end = 0;
        while (end < text.size() && !isLineBreak(text[end])) {
            ++end;
        }
        require(*row == text.left(end).split(' '));
    }
    // What the parser read, written out again, reads the same.
    require(server::parseArgumentRow(encodeRow(*row)) == row);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));

    // The parser on its own, on the exact bytes (ASan sees any read past them), and on rows
    // written from fields: every list of fields comes back as it was written.
    checkParser(bytes);
    const QByteArrayList anyFields = fieldsFrom(
        bytes, {" ", "\"", "\n", "\r", "\t", "a", "b", "\u00e9", QByteArray(1, '\0'), ",", ";"});
    const QByteArray written = encodeRow(anyFields);
    require(server::parseArgumentRow(written) == anyFields);
    // A line break ends the row; a quote that never closes takes the rest of the text and
    // gives one more, empty field.
    require(server::parseArgumentRow(written + '\n' + bytes) == anyFields);
    require(server::parseArgumentRow(written + " \"" + QByteArray(bytes).replace('"', "")) ==
            anyFields + QByteArrayList{""});

    // The whole line handling on the bytes as they came: at most one launch, of the
    // interpreter, with a script inside the folder and never more arguments than the
    // line has fields.
    const QList<QStringList> launches = launchesFor(bytes);
    require(launches.size() <= 1);
    for (const QStringList& launch : launches) {
        require(launch.size() >= 2 && launch[0] == kInterpreter);
        const QString& script = launch[1];
        require(script.startsWith(kFolder + u'/'));
        require(QDir::cleanPath(script).startsWith(kFolder + u'/'));
        require(!script.split(u'/').contains(QStringLiteral("..")));
        require(script.endsWith(QStringLiteral(".scpt")) ||
                script.endsWith(QStringLiteral(".applescript")));
        require(launch.size() - 2 <= bytes.count(' ') + 1);
    }
    if (std::any_of(bytes.begin(), bytes.end(), [](char byte) { return (byte & 0x80) != 0; })) {
        require(launches.isEmpty());
    }

    // A command written as a sender writes it runs its script with exactly those arguments
    // (characters that a path would change, "/" and ".", left out of them).
    const QByteArrayList arguments =
        fieldsFrom(bytes, {" ", "\"", "\n", "a", "b", "0", "_", "-", "~", ","});
    const QList<QStringList> sent = launchesFor("run.scpt " + encodeRow(arguments));
    require(sent.size() == 1);
    QStringList expected{kInterpreter, kFolder + QStringLiteral("/run.scpt")};
    for (const QByteArray& argument : arguments) {
        expected.append(QString::fromLatin1(argument));
    }
    require(sent[0] == expected);
    return 0;
}
