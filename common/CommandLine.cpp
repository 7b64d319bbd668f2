/*
 * Reads a program's arguments in two passes and answers help, version and bad calls itself.
 * parse() first lets answerHelpOrVersion() look for the two common options, and only then parses
 * again to find mistakes. A returned number is the exit status the caller should end with; an
 * empty result means the program goes on. Output goes through one helper, answers to standard
 * output and complaints to standard error.
 */
#include "common/CommandLine.h"

#include <cstdio>

namespace pellora {

namespace {

// Converts to the locale's encoding and flushes at once, so the text is out even if the program
// ends abruptly afterwards.
void print(FILE* stream, const QString& text) {
    std::fputs(text.toLocal8Bit().constData(), stream);
    std::fflush(stream);
}

}  // namespace

QString programVersion() {
    return QStringLiteral(PELLORA_VERSION);
}

CommandLine::CommandLine(QString programName, QString usage, QString description, QString epilogue)
    : programName_(std::move(programName)),
      usage_(std::move(usage)),
      epilogue_(std::move(epilogue)),
      help_({QStringLiteral("h"), QStringLiteral("help")},
            QStringLiteral("Shows this help and ends.")),
      version_({QStringLiteral("v"), QStringLiteral("version")},
               QStringLiteral("Shows the version and ends.")) {
    parser_.setApplicationDescription(description);
    parser_.addOption(help_);
    parser_.addOption(version_);
}

std::optional<int> CommandLine::parse(const QStringList& arguments) {
    // Has to come before the check for errors, or a mistyped option beside --help would hide the
    // help.
    if (const auto answered = answerHelpOrVersion(arguments)) {
        return answered;
    }
    if (!parser_.parse(arguments)) {
        return badCall(parser_.errorText());
    }
    return std::nullopt;
}

std::optional<int> CommandLine::answerHelpOrVersion(const QStringList& arguments) {
    // Asked for help or the version, the program gives it even beside a mistake.
    static_cast<void>(parser_.parse(arguments));
    if (parser_.isSet(help_)) {
        const QString topic = topicHelp_ ? topicHelp_(parser_.positionalArguments()) : QString();
        print(stdout, topic.isEmpty() ? helpText() : topic);
        return 0;
    }
    if (parser_.isSet(version_)) {
        print(stdout, programName_ + u' ' + programVersion() + u'\n');
        return 0;
    }
    return std::nullopt;
}

QString CommandLine::helpText() const {
    // Qt's help begins with a usage line of its own, made from the application object that
    // may not exist yet; ours replaces it.
    QString generated = parser_.helpText();
    // Cuts through the first line end. Were there none, indexOf would give -1 and nothing would be
    // removed.
    generated.remove(0, generated.indexOf(u'\n') + 1);
    QString text = QStringLiteral("Usage: ") + usage_ + u'\n' + generated;
    if (!epilogue_.isEmpty()) {
        text += u'\n' + epilogue_;
        if (!text.endsWith(u'\n')) {
            text += u'\n';
        }
    }
    return text;
}

int CommandLine::badCall(const QString& problem, const QString& helpCommand) const {
    QString line = programName_ + QStringLiteral(": ") + problem;
    // Parser messages may already end in a full stop, so one is added only where it is missing.
    if (!line.endsWith(u'.')) {
        line += u'.';
    }
    line +=
        QStringLiteral(" See '%1'.\n")
            .arg(helpCommand.isEmpty() ? programName_ + QStringLiteral(" --help") : helpCommand);
    print(stderr, line);
    return kBadCallStatus;
}

QStringList argumentsOf(int argc, char** argv) {
    QStringList arguments;
    arguments.reserve(argc);
    for (int i = 0; i < argc; ++i) {
        arguments.append(QString::fromLocal8Bit(argv[i]));
    }
    return arguments;
}

}  // namespace pellora
