#include "server/commands/ScriptRunner.h"

#include "common/RunRecord.h"
#include "common/Settings.h"
#include "common/SettingsKeys.h"
#include "platform/Log.h"
#include "platform/ProcessLauncher.h"
#include "server/commands/ArgumentParser.h"
#include "server/core/ServerHandler.h"

#include <QDir>
#include <QStringBuilder>

#include <string.h>

#include <algorithm>
#include <charconv>
#include <iterator>

namespace pellora::server {

namespace {

const QString kNoLevel;
const QString kErrorLevel = QStringLiteral("error");
const QString kExtensions[] = {QStringLiteral(".scpt"), QStringLiteral(".applescript")};

bool isControl(QChar c) {
    return c.unicode() < 32 || c.unicode() == 127;
}

bool isWhitespaceOrLineBreak(QChar c) {
    return c == u' ' || (c.unicode() >= 9 && c.unicode() <= 13);
}

// `text` (a string or a byte view) without the characters at either end that `strip` names.
template <typename Text, typename Predicate>
Text trimmed(const Text& text, Predicate strip) {
    qsizetype first = 0;
    qsizetype last = text.size();
    while (first < last && strip(text[first])) {
        ++first;
    }
    while (last > first && strip(text[last - 1])) {
        --last;
    }
    return first == 0 && last == text.size() ? text : text.sliced(first, last - first);
}

// Whether normalisedPath would leave the path as it is: no leading "~", no empty component
// (a run of "/", a trailing "/"), no "." component. Most command paths are such paths.
bool isNormalised(QStringView path) {
    if (path.isEmpty()) {
        return true;
    }
    if (path.front() == u'~') {
        return false;
    }
    qsizetype componentStart = path.front() == u'/' ? 1 : 0;
    for (qsizetype i = componentStart; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != u'/') {
            continue;
        }
        const qsizetype length = i - componentStart;
        if (length == 0 || (length == 1 && path[componentStart] == u'.')) {
            return false;
        }
        componentStart = i + 1;
    }
    return true;
}

// Leading "~" to the home folder, runs of "/" to one, "." components dropped, no trailing "/".
QString normalisedPath(const QString& path) {
    if (isNormalised(path)) {
        return path;
    }
    QString expanded = path;
    if (expanded == u"~" || expanded.startsWith(QStringLiteral("~/"))) {
        expanded = QDir::homePath() + expanded.mid(1);
    }
    const bool absolute = expanded.startsWith(u'/');
    QStringList kept;
    for (const QString& component : expanded.split(u'/', Qt::SkipEmptyParts)) {
        if (component != u".") {
            kept.append(component);
        }
    }
    const QString joined = kept.join(u'/');
    return absolute ? QStringLiteral("/") + joined : joined;
}

bool containsTwoDots(QStringView text) {
    return std::adjacent_find(text.begin(), text.end(), [](QChar first, QChar second) {
               return first == u'.' && second == u'.';
           }) != text.end();
}

// Where `extension` first occurs in `path`, or -1; a plain search costs less than Qt's for a
// text this short.
qsizetype indexOfExtension(QStringView path, QStringView extension) {
    const auto found = std::search(path.begin(), path.end(), extension.begin(), extension.end());
    return found == path.end() ? -1 : found - path.begin();
}

void appendPart(QString& text, QStringView part) {
    text.append(part);
}

void appendPart(QString& text, int64_t number) {
    char digits[24];
    const std::to_chars_result written =
        std::to_chars(std::begin(digits), std::end(digits), number);
    text.append(QLatin1StringView(digits, written.ptr - digits));
}

bool needsEscape(QChar c) {
    return c == u'"' || c == u'\\' || isControl(c);
}

// Appends the argument in double quotes, with C escapes for quotes, backslashes and control
// characters; the runs between them go in whole.
void appendQuoted(QString& text, const QString& argument) {
    text += u'"';
    qsizetype runStart = 0;
    for (qsizetype i = 0; i < argument.size(); ++i) {
        const QChar c = argument[i];
        if (!needsEscape(c)) {
            continue;
        }
        text += QStringView(argument).sliced(runStart, i - runStart);
        runStart = i + 1;
        switch (c.unicode()) {
            case '"':
                text += u"\\\"";
                break;
            case '\\':
                text += u"\\\\";
                break;
            case '\n':
                text += u"\\n";
                break;
            case '\r':
                text += u"\\r";
                break;
            case '\t':
                text += u"\\t";
                break;
            default:
                text += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        }
    }
    text += QStringView(argument).sliced(runStart);
    text += u'"';
}

}  // namespace

template <typename... Parts>
const QString& ScriptRunner::compose(const Parts&... parts) {
    lineText_.resize(0);
    (appendPart(lineText_, parts), ...);
    return lineText_;
}

ScriptRunner::ScriptRunner(ServerHandler& handler, platform::ProcessLauncher& launcher,
                           QString interpreter)
    : handler_(handler), launcher_(launcher), interpreter_(std::move(interpreter)) {}

void ScriptRunner::handleLine(const QByteArray& line, int64_t tag) {
    // A command is 7-bit ASCII. A line with other bytes is not guessed at: it is logged and
    // dropped, and the connection goes on.
    if (std::any_of(line.begin(), line.end(), [](char byte) { return (byte & 0x80) != 0; })) {
        handler_.log().write(
            QStringLiteral("Socket %1 sent a command that is not 7-bit ASCII; it is not run.")
                .arg(tag));
        return;
    }
    // ASCII bytes are their own characters: the line is trimmed before it is converted.
    const QString text = QString::fromLatin1(
        trimmed(QByteArrayView(line), [](char byte) { return isControl(QLatin1Char(byte)); }));
    handler_.log().write(compose(u"Socket ", tag, u" sent command: ", text));

    const auto scriptsLocation = settings::readText(handler_.appPrefs(), keys::kBplScriptsLocation);
    if (!scriptsLocation) {
        handler_.writeToLog(
            QStringLiteral(
                "No scripts folder is set (BPL_ScriptsLocation); the command is not run."),
            kErrorLevel);
        return;
    }
    const QString path = commandPath(*scriptsLocation, text);
    handler_.log().write(compose(u"Try to run ", path));
    taskForShellCommand(path, tag);
}

QString ScriptRunner::commandPath(const QString& scriptsLocation, const QString& commandText) {
    QString joined = scriptsLocation % u'/' % commandText;
    // Every ".." goes, scanning from the left without overlap, so no path leaves the folder.
    // Most paths have none, and looking for one costs less than setting up the replacement,
    // or than Qt's search for a short text.
    if (containsTwoDots(joined)) {
        joined.replace(QStringLiteral(".."), QString());
    }
    return normalisedPath(trimmed(joined, isWhitespaceOrLineBreak));
}

std::optional<TextRange> ScriptRunner::checkForSuffixes(const QString& commandPath) {
    for (const QStringView extension : kExtensions) {
        const qsizetype position = indexOfExtension(commandPath, extension);
        if (position >= 0) {
            return TextRange{position, extension.size()};
        }
    }
    return std::nullopt;
}

QString ScriptRunner::describeArguments(const QStringList& arguments) {
    qsizetype length = 2;
    for (const QString& argument : arguments) {
        length += argument.size() + 4;
    }
    QString text;
    text.reserve(length);
    text += u'(';
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        if (i > 0) {
            text += u", ";
        }
        appendQuoted(text, arguments[i]);
    }
    text += u')';
    return text;
}

void ScriptRunner::taskForShellCommand(const QString& commandPath, int64_t tag) {
    const auto match = checkForSuffixes(commandPath);
    if (!match) {
        handler_.writeToLog(
            QStringLiteral("Extension not allowed or invalid command, execution aborted!"),
            kErrorLevel);
        return;
    }
    handler_.writeToLog(QStringLiteral("Extension allowed, try to execute..."), kNoLevel);
    const qsizetype end = match->position + match->length;
    Run run{commandPath.left(end), QStringLiteral("()"), 0, tag};
    QStringList arguments;
    if (commandPath.size() > end) {
        // The character right after the extension is skipped, whatever it is.
        const QStringList listed = splitArguments(QStringView(commandPath).sliced(end + 1));
        run.arguments = describeArguments(listed);
        run.argumentCount = listed.size();
        handler_.log().write(compose(u"Arguments: ", run.arguments));
        arguments.reserve(1 + listed.size());
        arguments.append(run.script);
        arguments.append(listed);
    } else {
        arguments.append(run.script);
    }
    handler_.writeToLog(QStringLiteral("Launching applescript task..."), kErrorLevel);
    const platform::Status launched = launcher_.launch(
        interpreter_, arguments,
        [this, run](const platform::ProcessEnd& processEnd) { recordEnd(run, processEnd); });
    if (!launched.ok()) {
        recordNotStarted(run, launched.error());
    }
    handler_.writeToLog(QStringLiteral("Release applescript task..."), kErrorLevel);
}

void ScriptRunner::recordEnd(const Run& run, const platform::ProcessEnd& end) {
    using Kind = platform::ProcessEnd::Kind;
    const int64_t runTime = end.runTime.count();
    QString text;
    const char* how = runrecord::kEndExited;
    const char* codeField = runrecord::kExitStatus;
    platform::LogPriority priority = platform::LogPriority::Notice;
    switch (end.kind) {
        case Kind::Exited:
            text = compose(u"Script ", run.script, u" ended with status ", int64_t{end.code},
                           u" after ", runTime, u" ms.");
            if (end.code != 0) {
                priority = platform::LogPriority::Warning;
            }
            break;
        case Kind::KilledBySignal: {
            const char* name = sigabbrev_np(end.code);
            text = QStringLiteral("Script %1 was ended by signal %2 (SIG%3) after %4 ms.")
                       .arg(run.script, QString::number(end.code),
                            QString::fromLatin1(name != nullptr ? name : "unknown"),
                            QString::number(runTime));
            how = runrecord::kEndKilled;
            codeField = runrecord::kSignal;
            priority = platform::LogPriority::Warning;
            break;
        }
        case Kind::StillRunning:
            text = QStringLiteral(
                       "Script %1 was still running after %2 ms when the service "
                       "stopped.")
                       .arg(run.script, QString::number(runTime));
            how = runrecord::kEndStillRunning;
            break;
    }
    platform::Log& log = handler_.log();
    // The record's fields are made only for a log that keeps them.
    if (!log.keepsFields()) {
        log.writeEntry(text, priority, {});
        return;
    }
    const QByteArray code =
        end.kind == Kind::StillRunning ? QByteArray() : QByteArray::number(end.code);
    log.writeEntry(text, priority,
                   {{runrecord::kMessageIdField, runrecord::kMessageId},
                    {runrecord::kScript, run.script.toUtf8()},
                    {runrecord::kArguments, run.arguments.toUtf8()},
                    {runrecord::kArgumentCount, QByteArray::number(run.argumentCount)},
                    {runrecord::kSocket, QByteArray::number(run.tag)},
                    {runrecord::kRunEnd, how},
                    {codeField, code},
                    {runrecord::kRunTimeMs, QByteArray::number(runTime)}});
}

// The line of a launch that failed is the run's record: its fields say which script it was.
// Its level is "", like the line's, so its priority is the ordinary one.
void ScriptRunner::recordNotStarted(const Run& run, const QString& error) {
    handler_.log().writeEntry(QStringLiteral("Could not run applescript: ") + error,
                              platform::LogPriority::Notice,
                              {{runrecord::kMessageIdField, runrecord::kMessageId},
                               {runrecord::kScript, run.script.toUtf8()},
                               {runrecord::kArguments, run.arguments.toUtf8()},
                               {runrecord::kArgumentCount, QByteArray::number(run.argumentCount)},
                               {runrecord::kSocket, QByteArray::number(run.tag)},
                               {runrecord::kRunEnd, runrecord::kEndNotStarted},
                               {runrecord::kStartError, error.toUtf8()},
                               {runrecord::kRunTimeMs, "0"}});
}

}  // namespace pellora::server
