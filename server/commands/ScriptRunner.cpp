/*
 * Turns a command line into at most one script process and follows that process until its end is
 * recorded. handleLine and runCommand both clean the text, join it to the scripts folder in
 * commandPath and hand the result to acceptCommand, which refuses it, queues it in byScript_ or
 * passes it to start. A started run lives in active_ until the launcher's callback reaches ended,
 * which records the end, tells the observers and lets startWaiting fill the free place. Paths and
 * log lines are built in two reused buffers, so a view of one holds only until the next call that
 * fills it. Nothing is locked: calls, timers and launcher callbacks must all come on one thread.
 */
#include "server/commands/ScriptRunner.h"

#include "common/RunRecord.h"
#include "common/Settings.h"
#include "common/SettingsKeys.h"
#include "platform/Log.h"
#include "platform/ProcessLauncher.h"
#include "platform/RunOutput.h"
#include "platform/SessionEnvironment.h"
#include "server/commands/ArgumentParser.h"
#include "server/core/RunObserver.h"
#include "server/core/ServerHandler.h"

#include <QDir>
#include <QFile>
#include <QVarLengthArray>

#include <signal.h>
#include <string.h>

#include <algorithm>
#include <charconv>
#include <iterator>

namespace pellora::server {

namespace {

const QString kNoLevel;
const QString kErrorLevel = QStringLiteral("error");
// The order counts: checkForSuffixes looks for the first entry in the whole text before it tries
// the second.
constexpr QByteArrayView kExtensions[] = {".scpt", ".applescript"};
constexpr QByteArrayView kExtensionAllowed = "Extension allowed, try to execute...";
constexpr QByteArrayView kLaunching = "Launching applescript task...";
constexpr QByteArrayView kReleasing = "Release applescript task...";
const QString kNoFolder =
    QStringLiteral("No scripts folder is set (BPL_ScriptsLocation); the command is not run.");
// Written after "Could not run applescript: " by recordNotStarted, so it has to read as the end of
// that line.
const QString kLeftQueue = QStringLiteral("taken out of its queue before it started");

bool isControl(char c) {
    // Where char is signed, a byte from 0x80 up is negative and would pass as less than 32; the
    // cast keeps such bytes out.
    return static_cast<unsigned char>(c) < 32 || c == 127;
}

bool isWhitespaceOrLineBreak(char c) {
    // 9 to 13 are tab, line feed, vertical tab, form feed and carriage return.
    return c == ' ' || (c >= 9 && c <= 13);
}

bool isContinuationByte(char c) {
    // In UTF-8 the later bytes of a character have 10 as their top bits. In "é", C3 A9, the first
    // gives C0 under the mask and is not one; the second gives 80 and is.
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// `text` without the bytes at either end that `strip` names.
template <typename Predicate>
QByteArrayView trimmed(QByteArrayView text, Predicate strip) {
    qsizetype first = 0;
    qsizetype last = text.size();
    // Both loops stop where first and last meet, so a text made only of stripped bytes gives an
    // empty view. The result points into `text` and lives no longer than its bytes.
    while (first < last && strip(text[first])) {
        ++first;
    }
    while (last > first && strip(text[last - 1])) {
        --last;
    }
    return text.sliced(first, last - first);
}

// The first `byte` in [from, end), or null; memchr finds it faster than a loop.
const char* find(const char* from, const char* end, char byte) {
    // An empty range may come with null pointers, which memchr must not be given even for a length
    // of zero.
    return from == end
               ? nullptr
               : static_cast<const char*>(std::memchr(from, byte, static_cast<size_t>(end - from)));
}

// Where the first ".." begins, or null.
const char* findTwoDots(const char* from, const char* end) {
    // The search goes on one byte after a lone dot, so the dot that follows other text is still
    // tested as the start of a pair.
    for (const char* dot = find(from, end, '.'); dot != nullptr; dot = find(dot + 1, end, '.')) {
        if (dot + 1 != end && dot[1] == '.') {
            return dot;
        }
    }
    return nullptr;
}

// Whether `normalised` would leave the path as it is: no leading "~", no empty component (a run
// of "/", a trailing "/"), no "." component. Most command paths are such paths.
bool isNormalised(QByteArrayView path) {
    // An empty path counts as normalised, which also makes it sound to read the first byte below.
    if (path.isEmpty()) {
        return true;
    }
    const char* const begin = path.data();
    const char* const end = begin + path.size();
    // Callers pass a `start` that is before `end`; the byte after it is read only once it is known
    // not to be the end.
    const auto isDotComponent = [end](const char* start) {
        return start[0] == '.' && (start + 1 == end || start[1] == '/');
    };
    // A "~name" is turned away here too, though `normalised` leaves it alone: a false answer costs
    // only the slower way, never a wrong path.
    if (*begin == '~' || isDotComponent(begin)) {
        return false;
    }
    // Every "/" leads to a component that is neither empty nor ".".
    for (const char* slash = find(begin, end, '/'); slash != nullptr;
         slash = find(slash + 1, end, '/')) {
        if (slash + 1 == end || slash[1] == '/' || isDotComponent(slash + 1)) {
            return false;
        }
    }
    return true;
}

// Leading "~" to the home folder, runs of "/" to one, "." components dropped, no trailing "/".
QByteArray normalised(QByteArrayView path) {
    QByteArray expanded = path.toByteArray();
    // With the home folder /home/u, "~/s" becomes "/home/u/s". "~name/s" stays as it is, since
    // only the bare "~" is expanded.
    if (expanded == "~" || expanded.startsWith("~/")) {
        expanded = QFile::encodeName(QDir::homePath()) + expanded.mid(1);
    }
    const bool absolute = expanded.startsWith('/');
    QByteArrayList kept;
    // "/a//b/./c/" splits into "", a, "", b, ".", c and "", of which a, b and c are kept. The
    // leading "/" is lost with the first empty component, so it is remembered above and put back
    // at the end; "/" alone therefore stays "/".
    for (const QByteArray& component : expanded.split('/')) {
        if (!component.isEmpty() && component != ".") {
            kept.append(component);
        }
    }
    const QByteArray joined = kept.join('/');
    return absolute ? '/' + joined : joined;
}

// Takes every "..", scanning from the left without overlap, as a replacement would.
void removeTwoDots(QByteArray& text) {
    const char* const first = findTwoDots(text.cbegin(), text.cend());
    if (first == nullptr) {
        return;
    }
    // Kept as an offset, because data() may detach the array and move its bytes, which would leave
    // `first` pointing at the old ones. `end` is taken after data() for the same reason.
    const qsizetype firstAt = first - text.constData();
    char* out = text.data() + firstAt;
    const char* in = out;
    const char* const end = text.constData() + text.size();
    // "..." becomes "." and "...." becomes nothing. No new ".." can arise from the joining: a dot
    // is copied only when the next byte is not a dot, so the byte written after it is not one
    // either. `out` never passes `in`, which lets the text be rewritten in place.
    while (in != end) {
        if (in + 1 != end && in[0] == '.' && in[1] == '.') {
            in += 2;
        } else {
            *out++ = *in++;
        }
    }
    text.truncate(out - text.constData());
}

// Writes parts one after the other into a buffer sized once for all of them, and cuts the
// buffer to what was written when it goes: QByteArray::append takes several times as long for
// parts this short, as it allows for each part to lie inside the array itself.
class BytesWriter {
public:
    // The longest int64_t in decimal, -9223372036854775808, takes 20 characters.
    static constexpr qsizetype kNumberRoom = 20;

    // `room` must cover everything that will be put, as no put checks the bounds. The buffer may
    // not be touched by others while the writer lives, since `out_` points into it.
    BytesWriter(QByteArray& buffer, qsizetype room) : buffer_(buffer) {
        buffer_.resize(room);
        out_ = buffer_.data();
    }
    // Until this has run the buffer still has its full room with unwritten bytes at its end, so
    // users close the writer's scope before they read the buffer.
    ~BytesWriter() { buffer_.truncate(out_ - buffer_.constData()); }
    BytesWriter(const BytesWriter&) = delete;
    BytesWriter& operator=(const BytesWriter&) = delete;

    void put(QByteArrayView part) {
        // An empty view may hold a null pointer, which memcpy must not get even for no bytes.
        if (!part.isEmpty()) {
            std::memcpy(out_, part.data(), static_cast<size_t>(part.size()));
            out_ += part.size();
        }
    }
    void put(char byte) { *out_++ = byte; }
    // Callers cast other integer types to int64_t first: a plain int would fit this overload and
    // the char one equally well, and the call would not compile.
    void put(int64_t number) { out_ = std::to_chars(out_, out_ + kNumberRoom, number).ptr; }

private:
    QByteArray& buffer_;
    char* out_;
};

// The two overloads give the upper bound for each kind of part that compose takes; a new kind of
// part needs one here and a matching put.
qsizetype roomFor(QByteArrayView part) {
    return part.size();
}

qsizetype roomFor(int64_t) {
    return BytesWriter::kNumberRoom;
}

// How a byte stands in the "Arguments" line: a C escape for a quote, a backslash or a control
// character, else itself (an empty escape).
struct Escape {
    // Not a C string: an escape such as \x1b fills all four places and leaves none for a
    // terminator, so the length has to go with it.
    char text[4] = {};
    qsizetype length = 0;
};

Escape escapeOf(char c) {
    static constexpr char kHexDigits[] = "0123456789abcdef";
    switch (c) {
        case '"':
            return {{'\\', '"'}, 2};
        case '\\':
            return {{'\\', '\\'}, 2};
        case '\n':
            return {{'\\', 'n'}, 2};
        case '\r':
            return {{'\\', 'r'}, 2};
        case '\t':
            return {{'\\', 't'}, 2};
        default:
            if (!isControl(c)) {
                return {};
            }
            // Made unsigned before it is split into hex digits. For byte 27, 27 >> 4 is 1 and 27 &
            // 15 is 11, which gives \x1b.
            const auto byte = static_cast<unsigned char>(c);
            return {{'\\', 'x', kHexDigits[byte >> 4], kHexDigits[byte & 15]}, 4};
    }
}

// The length of the argument in double quotes, with its escapes.
qsizetype quotedLength(QByteArrayView argument) {
    // Has to agree with writeQuoted, since describeArguments sizes its buffer by it. For a"b it is
    // 3 + 2 for the outer quotes, and the escape of two characters replaces one, so 6 in all.
    qsizetype length = argument.size() + 2;
    for (const char c : argument) {
        const qsizetype escapeLength = escapeOf(c).length;
        length += escapeLength > 0 ? escapeLength - 1 : 0;
    }
    return length;
}

// Writes the argument in double quotes, with its escapes; the runs between them go in whole.
void writeQuoted(BytesWriter& text, QByteArrayView argument) {
    text.put('"');
    qsizetype runStart = 0;
    for (qsizetype i = 0; i < argument.size(); ++i) {
        const Escape escape = escapeOf(argument[i]);
        if (escape.length == 0) {
            continue;
        }
        // `runStart` is the first byte not yet written. Two escaped bytes in a row give an empty
        // run here, which put lets pass.
        text.put(argument.sliced(runStart, i - runStart));
        text.put(QByteArrayView(escape.text, escape.length));
        runStart = i + 1;
    }
    text.put(argument.sliced(runStart));
    text.put('"');
}

}  // namespace

// No part may be a view into lineText_, as the buffer is resized and overwritten while the parts
// are read. A result that is needed after another call must be copied, as start does for the
// output name.
template <typename... Parts>
QByteArrayView ScriptRunner::compose(const Parts&... parts) {
    {
        // The inner scope ends the writer, and so cuts the line to its length, before the view is
        // returned.
        BytesWriter line(lineText_, (roomFor(parts) + ...));
        (line.put(parts), ...);
    }
    return lineText_;
}

// The collaborators are held by reference and must outlive the runner. Only the interpreter's name
// is copied, encoded once as file name bytes for all launches.
ScriptRunner::ScriptRunner(ServerHandler& handler, platform::RunLoop& runLoop, platform::Log& log,
                           platform::ProcessLauncher& launcher, const QString& interpreter,
                           platform::SessionEnvironment& environment, platform::RunOutput& output)
    : handler_(handler),
      runLoop_(runLoop),
      log_(log),
      launcher_(launcher),
      interpreter_(QFile::encodeName(interpreter)),
      environment_(environment),
      output_(output) {}

// The timers' callbacks hold a bare `this`, so one that fired after this point would use a runner
// that is gone. The processes themselves get no signal here.
ScriptRunner::~ScriptRunner() {
    // The loop holds the timers until they end.
    for (auto& [id, active] : active_) {
        if (active.timeLimit) {
            active.timeLimit->invalidate();
        }
        if (active.kill) {
            active.kill->invalidate();
        }
    }
}

void ScriptRunner::handleLine(const QByteArray& line, int64_t tag) {
    // A command is 7-bit ASCII. A line with other bytes is not guessed at: it is logged and
    // dropped, and the connection goes on.
    if (std::any_of(line.begin(), line.end(), [](char byte) { return (byte & 0x80) != 0; })) {
        // The line's own text is left out of the log entry; only its socket is named.
        log_.write(
            QStringLiteral("Socket %1 sent a command that is not 7-bit ASCII; it is not run.")
                .arg(tag));
        return;
    }
    // Takes off the line terminator along with other control characters. Spaces at the ends stay
    // in the logged text and go later, in commandPath.
    const QByteArrayView text = trimmed(line, isControl);
    log_.writeUtf8(compose("Socket ", tag, " sent command: ", text), platform::LogPriority::Notice,
                   {});

    const std::optional<QByteArray>& scriptsLocation = scriptsLocationName();
    if (!scriptsLocation) {
        handler_.writeToLog(kNoFolder, kErrorLevel);
        return;
    }
    const QByteArrayView path = commandPath(*scriptsLocation, text);
    // `path` lies in path_, while compose writes to lineText_, so the view is still good for the
    // call after this one.
    log_.writeUtf8(compose("Try to run ", path), platform::LogPriority::Notice, {});
    taskForShellCommand(path, tag);
}

platform::RunRequestOutcome ScriptRunner::runCommand(QByteArrayView command,
                                                     const QString& caller) {
    // Unlike in handleLine, this refusal goes back to the caller and is not logged.
    if (std::any_of(command.begin(), command.end(), [](char byte) { return (byte & 0x80) != 0; })) {
        return {0, QStringLiteral("A command is 7-bit ASCII text; this one is not.")};
    }
    const QByteArrayView text = trimmed(command, isControl);
    log_.writeUtf8(compose(caller.toUtf8(), " sent command: ", text), platform::LogPriority::Notice,
                   {});
    const std::optional<QByteArray>& scriptsLocation = scriptsLocationName();
    if (!scriptsLocation) {
        handler_.writeToLog(kNoFolder, kErrorLevel);
        return {0, kNoFolder};
    }
    const QByteArray path = commandPath(*scriptsLocation, text).toByteArray();
    log_.writeUtf8(compose("Try to run ", path), platform::LogPriority::Notice, {});
    // Tag 0 stands in the records for a run that came from no socket.
    return acceptCommand(path, 0);
}

const std::optional<QByteArray>& ScriptRunner::scriptsLocationName() {
    // Looked up again only in settings other than last time's: they are shared until they
    // change, and a change makes them another copy.
    const SettingsSnapshot& prefs = handler_.appPrefs();
    if (!prefsSeen_ || !prefs.isSharedWith(*prefsSeen_)) {
        prefsSeen_ = prefs;
        const std::optional<QString> location =
            settings::readText(prefs, keys::kBplScriptsLocation);
        // Cleared first, so that a setting which has been removed leaves no folder behind from the
        // earlier settings.
        scriptsLocationName_.reset();
        if (location) {
            scriptsLocationName_ = QFile::encodeName(*location);
        }
    }
    return scriptsLocationName_;
}

QByteArrayView ScriptRunner::commandPath(QByteArrayView scriptsLocation,
                                         QByteArrayView commandText) {
    {
        // The one extra byte is for the "/" between the two.
        BytesWriter path(path_, scriptsLocation.size() + 1 + commandText.size());
        path.put(scriptsLocation);
        path.put('/');
        path.put(commandText);
    }
    // Every ".." goes, so no path leaves the folder.
    removeTwoDots(path_);
    // Trimmed after the dots are gone, because their removal can lay bare a space: "a.scpt .." is
    // "a.scpt " by now. The arguments are still part of this text, so they go through the same
    // steps, and "x//y" in an argument arrives as "x/y".
    const QByteArrayView cleaned = trimmed(path_, isWhitespaceOrLineBreak);
    if (isNormalised(cleaned)) {
        return cleaned;
    }
    // `cleaned` points into path_, which is fine here: normalised builds its result in an array of
    // its own before path_ is assigned.
    path_ = normalised(cleaned);
    return path_;
}

std::optional<TextRange> ScriptRunner::checkForSuffixes(QByteArrayView commandPath) {
    // The extension listed first wins even when the other stands further left: in "a.applescript
    // b.scpt" the match is ".scpt" at 15, and everything before it belongs to the script's path.
    // The comparison is byte by byte, so case matters.
    for (const QByteArrayView extension : kExtensions) {
        // A plain search costs less than setting up a faster one for a text this short.
        const auto found =
            std::search(commandPath.begin(), commandPath.end(), extension.begin(), extension.end());
        if (found != commandPath.end()) {
            return TextRange{found - commandPath.begin(), extension.size()};
        }
    }
    return std::nullopt;
}

QByteArray ScriptRunner::describeArguments(const QByteArrayList& arguments) {
    // The 2 is for the parentheses. Each argument is given a separator though the first has none,
    // so for a and "b c" the room is 2 + 5 + 7 = 14 while 12 bytes are written; the writer cuts
    // off the rest.
    qsizetype length = 2;
    for (const QByteArray& argument : arguments) {
        length += quotedLength(argument) + 2;  // and a separator
    }
    QByteArray text;
    {
        BytesWriter writer(text, length);
        writer.put('(');
        for (qsizetype i = 0; i < arguments.size(); ++i) {
            if (i > 0) {
                writer.put(", ");
            }
            writeQuoted(writer, arguments[i]);
        }
        writer.put(')');
    }
    return text;
}

void ScriptRunner::taskForShellCommand(QByteArrayView commandPath, int64_t tag) {
    // The outcome can be dropped, as acceptCommand has already logged any refusal.
    acceptCommand(commandPath, tag);
}

// An outcome with number 0 is a refusal with its reason; accepted runs are numbered from 1, and a
// refused command uses up no number.
platform::RunRequestOutcome ScriptRunner::acceptCommand(QByteArrayView commandPath, int64_t tag) {
    const auto match = checkForSuffixes(commandPath);
    if (!match) {
        const QString refusal =
            QStringLiteral("Extension not allowed or invalid command, execution aborted!");
        handler_.writeToLog(refusal, kErrorLevel);
        return {0, refusal};
    }
    handler_.writeToLog(kExtensionAllowed, kNoLevel);
    // For "/s/run.scpt a b" the match is at 6 with length 5, so `end` is 11: the script is
    // "/s/run.scpt", the space at 11 is skipped and the arguments are read from 12.
    const qsizetype end = match->position + match->length;
    Run run;
    run.script = commandPath.first(end).toByteArray();
    // What describeArguments gives for an empty list, so a command without arguments is recorded
    // in the same form.
    run.arguments = QByteArrayLiteral("()");
    run.tag = tag;
    if (commandPath.size() > end) {
        // The character right after the extension is skipped, whatever it is.
        qsizetype argumentsStart = end + 1;
        // If the skipped character takes several bytes in UTF-8, its remaining bytes are skipped
        // with it and do not end up in the first argument.
        while (argumentsStart < commandPath.size() &&
               isContinuationByte(commandPath[argumentsStart])) {
            ++argumentsStart;
        }
        run.argumentList = splitArguments(commandPath.sliced(argumentsStart));
        run.arguments = describeArguments(run.argumentList);
        run.argumentCount = run.argumentList.size();
        log_.writeUtf8(compose("Arguments: ", run.arguments), platform::LogPriority::Notice, {});
    }
    const SettingsSnapshot& prefs = handler_.appPrefs();
    const int32_t mostRunning =
        settings::readInt(prefs, keys::kBplMaxRunsPerScript, keys::kDefaultMaxRunsPerScript);
    // Makes an entry if the script has none; start takes it away again when the launch fails and
    // nothing else runs or waits. The reference must not be used once start has been called, as
    // start may change the table.
    ScriptRuns& runs = byScript_[run.script];
    if (mostRunning > 0 && runs.running >= mostRunning) {
        // A negative setting counts as 0, which means no queue at all; converted to size_t as it
        // is, it would become a huge limit. With at most 1 running and 2 queued, the first command
        // starts, the next two wait and a fourth is refused.
        const int32_t mostWaiting =
            std::max(0, settings::readInt(prefs, keys::kBplMaxQueuedPerScript,
                                          keys::kDefaultMaxQueuedPerScript));
        if (runs.waiting.size() >= static_cast<size_t>(mostWaiting)) {
            const QString refusal =
                QStringLiteral(
                    "Script %1 runs %2 times at once and has %3 commands waiting "
                    "already (BPL_MaxQueuedPerScript); this one is not run.")
                    .arg(QString::fromUtf8(run.script))
                    .arg(runs.running)
                    .arg(runs.waiting.size());
            handler_.writeToLog(refusal, kErrorLevel);
            return {0, refusal};
        }
        run.id = static_cast<uint64_t>(++runNumber_);
        run.since = runLoop_.now();
        handler_.writeToLog(QStringLiteral("Script %1 runs %2 times at once "
                                           "(BPL_MaxRunsPerScript); run %3 waits for its turn.")
                                .arg(QString::fromUtf8(run.script))
                                .arg(runs.running)
                                .arg(run.id),
                            kNoLevel);
        // Read before the move, after which `run` is not to be relied on.
        const uint64_t id = run.id;
        runs.waiting.push_back(std::move(run));
        return {id, {}};
    }
    run.id = static_cast<uint64_t>(++runNumber_);
    const uint64_t id = run.id;
    // The number is returned even when the launch fails; that failure is told by the run's record
    // and to the observers, not by the outcome.
    start(std::move(run));
    return {id, {}};
}

void ScriptRunner::start(Run run) {
    // These are views of the run's own bytes, so `run` must stay unchanged until launch has
    // returned. The script and up to seven arguments fit without a heap allocation.
    QVarLengthArray<QByteArrayView, 8> arguments;
    arguments.append(run.script);
    for (const QByteArray& argument : run.argumentList) {
        arguments.append(argument);
    }
    handler_.writeToLog(kLaunching, kErrorLevel);
    // Our copy of the run's output goes once the run has it.
    platform::OutputDestination output;
    if (output_.keepsNames()) {
        const QByteArrayView script = run.script;
        // Run 7 of "/s/run.scpt" gets "run.scpt#7". Without a "/" lastIndexOf gives -1, and the
        // whole text is taken as the name.
        run.outputName =
            compose(script.sliced(script.lastIndexOf('/') + 1), "#", static_cast<int64_t>(run.id))
                .toByteArray();
        output = output_.openFor(run.outputName);
        if (output.descriptor() < 0) {
            // With no place for the output, the name is cleared so that the record does not point
            // to one and ended does not ask for a first part.
            run.outputName.clear();
        }
    }
    const uint64_t id = run.id;
    // The callback carries the number rather than a pointer, and ended ignores numbers that are
    // not in active_. The end must therefore be reported only after the run has been stored below,
    // or the run would stay listed for good.
    const platform::LaunchOutcome launched = launcher_.launch(
        {.program = interpreter_,
         .arguments = arguments,
         .environment = environment_.current(),
         .output = output.descriptor()},
        [this, id](const platform::ProcessEnd& processEnd) { ended(id, processEnd); });
    if (!launched.ok()) {
        run.outputName.clear();
        const auto runs = byScript_.find(run.script);
        // The entry stays while others run or wait: startWaiting, which may be the caller, goes on
        // with the next one from it.
        if (runs != byScript_.end() && runs->running == 0 && runs->waiting.empty()) {
            byScript_.erase(runs);
        }
        recordNotStarted(run, launched.error());
        handler_.writeToLog(kReleasing, kErrorLevel);
        return;
    }
    run.since = runLoop_.now();
    // Counted only after a successful launch, so a failed one takes no place. ended takes the
    // count back.
    ++byScript_[run.script].running;
    // References into a std::map stay valid while other entries come and go, so `active` can be
    // used across the observer calls below.
    ActiveRun& active = active_[id];
    active.run = std::move(run);
    active.processId = launched.processId();
    const int32_t limitSeconds =
        settings::readInt(handler_.appPrefs(), keys::kBplRunTimeLimit, keys::kDefaultRunTimeLimit);
    if (limitSeconds > 0) {
        active.timeLimit = runLoop_.scheduleTimer(
            std::chrono::seconds(limitSeconds),
            [this, id, limitSeconds](platform::Timer&) {
                // Looked up anew by number, since the run may have left active_ since the timer
                // was set.
                const auto found = active_.find(id);
                if (found == active_.end()) {
                    return;
                }
                handler_.writeToLog(
                    QStringLiteral("Run %1 of script %2 has run for its limit of %3 s "
                                   "(BPL_RunTimeLimit); it is stopped.")
                        .arg(id)
                        .arg(QString::fromUtf8(found->second.run.script))
                        .arg(limitSeconds),
                    kErrorLevel);
                stop(found->second, RunStop::TimeLimit);
            },
            {}, false);
    }
    const StartedRun started{id,
                             active.run.script,
                             active.run.arguments,
                             active.run.tag,
                             active.processId,
                             active.run.since};
    // Walks a copy, because an observer may add or drop observers from within runStarted.
    for (RunObserver* const observer : std::vector<RunObserver*>(runObservers_)) {
        observer->runStarted(started);
    }
    handler_.writeToLog(kReleasing, kErrorLevel);
}

void ScriptRunner::ended(uint64_t id, const platform::ProcessEnd& end) {
    const auto found = active_.find(id);
    if (found == active_.end()) {
        return;
    }
    // Taken out of active_ before anyone is told, so that observers who ask for the runs no longer
    // find this one, and a stop for it fails instead of signalling a process that has ended.
    ActiveRun active = std::move(found->second);
    active_.erase(found);
    if (active.timeLimit) {
        active.timeLimit->invalidate();
    }
    if (active.kill) {
        active.kill->invalidate();
    }
    const auto runs = byScript_.find(active.run.script);
    if (runs != byScript_.end()) {
        // Has to come before startWaiting, which compares this count with the limit.
        --runs->running;
    }
    // What it wrote at first, for those who look at how it ended.
    const QByteArray firstPart = active.run.outputName.isEmpty()
                                     ? QByteArray()
                                     : output_.takeFirstPart(active.run.outputName);
    recordEnd(active.run, end, active.stop, firstPart);
    // A run the launcher lets go of when the service stops makes room for nothing.
    if (end.kind != platform::ProcessEnd::Kind::StillRunning) {
        startWaiting(active.run.script);
    }
}

void ScriptRunner::startWaiting(const QByteArray& script) {
    auto runs = byScript_.find(script);
    // Usually one run starts, as one place has become free. More start when the limit has been
    // raised, as it is read anew each time round, or when a launch fails, since that leaves the
    // count as it was.
    while (runs != byScript_.end() && !runs->waiting.empty()) {
        const int32_t mostRunning = settings::readInt(
            handler_.appPrefs(), keys::kBplMaxRunsPerScript, keys::kDefaultMaxRunsPerScript);
        if (mostRunning > 0 && runs->running >= mostRunning) {
            return;
        }
        // Moved out and taken off the queue before start, which may erase the table entry or let
        // observers change the queue.
        Run next = std::move(runs->waiting.front());
        runs->waiting.pop_front();
        start(std::move(next));
        // Starting tells the observers, who may change the runs.
        runs = byScript_.find(script);
    }
    // Drops the entry of a script with nothing left, so that the table does not grow with each
    // script ever named.
    if (runs != byScript_.end() && runs->running == 0 && runs->waiting.empty()) {
        byScript_.erase(runs);
    }
}

std::vector<ScriptRunner::RunView> ScriptRunner::runs() const {
    std::vector<RunView> views;
    for (const auto& [id, active] : active_) {
        views.push_back({id, active.run.script, active.run.arguments, active.processId,
                         active.run.since, false});
    }
    // The map is in order of number, which is not always the order of starting: run 3 may have
    // waited while run 4, of another script, started at once. Runs with equal times keep the order
    // of their numbers.
    std::stable_sort(views.begin(), views.end(),
                     [](const RunView& a, const RunView& b) { return a.since < b.since; });
    std::vector<RunView> waiting;
    for (const ScriptRuns& runs : byScript_) {
        for (const Run& run : runs.waiting) {
            waiting.push_back({run.id, run.script, run.arguments, 0, run.since, true});
        }
    }
    // The hash gives the scripts in no useful order; numbers are handed out on acceptance, so
    // sorting by them gives the order of arrival across all scripts.
    std::sort(waiting.begin(), waiting.end(),
              [](const RunView& a, const RunView& b) { return a.id < b.id; });
    views.insert(views.end(), waiting.begin(), waiting.end());
    return views;
}

platform::Status ScriptRunner::stopRun(uint64_t id) {
    const auto found = active_.find(id);
    if (found != active_.end()) {
        handler_.writeToLog(QStringLiteral("Run %1 of script %2 is stopped on request.")
                                .arg(id)
                                .arg(QString::fromUtf8(found->second.run.script)),
                            kNoLevel);
        stop(found->second, RunStop::Requested);
        // Success means that the stop was asked for. The run stays in active_ until its end is
        // reported, and a failed signal is only logged.
        return platform::Status::success();
    }
    for (auto runs = byScript_.begin(); runs != byScript_.end(); ++runs) {
        const auto queued = std::find_if(runs->waiting.begin(), runs->waiting.end(),
                                         [id](const Run& run) { return run.id == id; });
        if (queued != runs->waiting.end()) {
            // Taken over as a value, as the record below needs it after both the queue place and
            // perhaps the whole entry are gone. No other run has to be started, because the number
            // of running ones has not changed.
            const Run run = std::move(*queued);
            runs->waiting.erase(queued);
            if (runs->running == 0 && runs->waiting.empty()) {
                byScript_.erase(runs);
            }
            recordNotStarted(run, kLeftQueue, false);
            return platform::Status::success();
        }
    }
    return platform::Status::failure(QStringLiteral("No run %1 is going on or waiting.").arg(id));
}

void ScriptRunner::stop(ActiveRun& active, RunStop why) {
    // A run asked to stop once is not asked again; its first reason stays.
    if (active.stop != RunStop::None) {
        return;
    }
    active.stop = why;
    if (active.timeLimit) {
        // Otherwise the limit could still run out during the grace time and log a second reason
        // for the same run.
        active.timeLimit->invalidate();
    }
    const uint64_t id = active.run.id;
    const platform::Status signalled = launcher_.signalGroup(active.processId, SIGTERM);
    if (!signalled.ok()) {
        handler_.writeToLog(QStringLiteral("Cannot stop run %1 (process %2): %3")
                                .arg(id)
                                .arg(active.processId)
                                .arg(signalled.error()),
                            kErrorLevel);
    }
    // Set even when SIGTERM could not be sent, so that the run is tried once more with SIGKILL.
    active.kill = runLoop_.scheduleTimer(
        kStopGrace,
        [this, id](platform::Timer&) {
            const auto found = active_.find(id);
            if (found == active_.end()) {
                return;
            }
            handler_.writeToLog(QStringLiteral("Run %1 of script %2 did not end within %3 s of "
                                               "SIGTERM; it is killed.")
                                    .arg(id)
                                    .arg(QString::fromUtf8(found->second.run.script))
                                    .arg(kStopGrace.count()),
                                kErrorLevel);
            // The result is dropped as there is no stronger step left. The entry is removed by
            // ended, not here.
            static_cast<void>(launcher_.signalGroup(found->second.processId, SIGKILL));
        },
        {}, false);
}

void ScriptRunner::recordEnd(const Run& run, const platform::ProcessEnd& end, RunStop stop,
                             QByteArrayView firstPart) {
    using Kind = platform::ProcessEnd::Kind;
    const int64_t runTime = end.runTime.count();
    QByteArrayView text;
    const char* how = runrecord::kEndExited;
    const char* codeField = runrecord::kExitStatus;
    platform::LogPriority priority = platform::LogPriority::Notice;
    switch (end.kind) {
        case Kind::Exited:
            text = compose("Script ", run.script, " ended with status ", int64_t{end.code},
                           " after ", runTime, " ms.");
            if (end.code != 0) {
                priority = platform::LogPriority::Warning;
            }
            break;
        case Kind::KilledBySignal: {
            // Gives the name without "SIG", or null for a number it does not know: 15 is logged as
            // "signal 15 (SIGTERM)".
            const char* name = sigabbrev_np(end.code);
            text = compose("Script ", run.script, " was ended by signal ", int64_t{end.code},
                           " (SIG", QByteArrayView(name != nullptr ? name : "unknown"), ") after ",
                           runTime, " ms.");
            how = runrecord::kEndKilled;
            codeField = runrecord::kSignal;
            priority = platform::LogPriority::Warning;
            break;
        }
        case Kind::StillRunning:
            text = compose("Script ", run.script, " was still running after ", runTime,
                           " ms when the service stopped.");
            how = runrecord::kEndStillRunning;
            break;
    }
    // The reason for a stop replaces how the run ended, but the text, the code and its field keep
    // what happened. A run that meets its time limit and exits with 0 on SIGTERM is recorded as
    // timed out with exit status 0. A run still going when the service stops keeps that ending,
    // whatever was asked before.
    if (end.kind != Kind::StillRunning && stop == RunStop::Requested) {
        how = runrecord::kEndStopped;
    } else if (end.kind != Kind::StillRunning && stop == RunStop::TimeLimit) {
        how = runrecord::kEndTimedOut;
        priority = platform::LogPriority::Warning;
    }
    // The record's fields are made only for a log that keeps them.
    if (!log_.keepsFields()) {
        log_.writeUtf8(text, priority, {});
    } else {
        // A run that has not ended has no code, so its exit status field is left empty instead of
        // showing a 0 that would look like success.
        const QByteArray code =
            end.kind == Kind::StillRunning ? QByteArray() : QByteArray::number(end.code);
        log_.writeUtf8(text, priority,
                       {{runrecord::kMessageIdField, runrecord::kMessageId},
                        {runrecord::kScript, run.script},
                        {runrecord::kArguments, run.arguments},
                        {runrecord::kArgumentCount, QByteArray::number(run.argumentCount)},
                        {runrecord::kSocket, QByteArray::number(run.tag)},
                        {runrecord::kRunEnd, how},
                        {codeField, code},
                        {runrecord::kRunTimeMs, QByteArray::number(runTime)},
                        {runrecord::kOutputIdentifier, run.outputName}});
    }
    tellObservers(run, end, stop, {}, true, firstPart);
}

// The line of a launch that failed is the run's record: its fields say which script it was.
// Its level is "", like the line's, so its priority is the ordinary one.
void ScriptRunner::recordNotStarted(const Run& run, const QString& error, bool started) {
    // Kept in a variable because both the line and the error field use its bytes.
    const QByteArray errorText = error.toUtf8();
    log_.writeUtf8(compose("Could not run applescript: ", errorText), platform::LogPriority::Notice,
                   {{runrecord::kMessageIdField, runrecord::kMessageId},
                    {runrecord::kScript, run.script},
                    {runrecord::kArguments, run.arguments},
                    {runrecord::kArgumentCount, QByteArray::number(run.argumentCount)},
                    {runrecord::kSocket, QByteArray::number(run.tag)},
                    {runrecord::kRunEnd, runrecord::kEndNotStarted},
                    {runrecord::kStartError, errorText},
                    {runrecord::kRunTimeMs, "0"},
                    {runrecord::kOutputIdentifier, run.outputName}});
    // For a run taken out of its queue the reason stands only in the log: observers get an empty
    // error and `started` as false, which tells it apart from a launch that failed.
    tellObservers(run, {}, RunStop::None, started ? error : QString(), started);
}

platform::Subscription ScriptRunner::observeRuns(RunObserver& observer) {
    // Only the address is kept, so the observer must live until its subscription goes. Ending a
    // subscription erases every entry with that address, so an observer should be enrolled once at
    // a time.
    runObservers_.push_back(&observer);
    return platform::Subscription(
        lifetime_.guard([this, enrolled = &observer] { std::erase(runObservers_, enrolled); }));
}

void ScriptRunner::tellObservers(const Run& run, const platform::ProcessEnd& end, RunStop stop,
                                 const QString& startError, bool started,
                                 QByteArrayView firstPart) {
    // Put together once and shared by all observers, who are told in the order in which they
    // enrolled.
    const EndedRun ended{run.script, run.arguments, run.argumentCount, run.tag,  end, startError,
                         run.id,     stop,          started,           firstPart};
    // An observer may stop observing meanwhile.
    for (RunObserver* const observer : std::vector<RunObserver*>(runObservers_)) {
        observer->runEnded(ended);
    }
}

}  // namespace pellora::server
