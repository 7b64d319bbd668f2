#pragma once

// The command line every program of the system reads the same way: "--help" and "--version"
// print and end the program before it does anything else, and a bad call is told in one line.

#include <QCommandLineParser>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace pellora {

// The version every program reports.
QString programVersion();

class CommandLine {
public:
    // `usage` follows "Usage: " in the help (several lines allowed); `description` and
    // `epilogue` come before and after the options.
    CommandLine(QString programName, QString usage, QString description, QString epilogue = {});

    // For the program's own options and arguments.
    QCommandLineParser& parser() { return parser_; }
    // For a program of commands: the help that --help prints for the given positional
    // arguments ("COMMAND --help"), or an empty text for the program's own help.
    void setTopicHelp(std::function<QString(const QStringList& positional)> topicHelp) {
        topicHelp_ = std::move(topicHelp);
    }

    // Parses `arguments` (the program's name first). Prints the help or the version on
    // standard output, or one line telling what was wrong on standard error, and returns the
    // exit status then; nothing when the program goes on.
    std::optional<int> parse(const QStringList& arguments);
    // Only the help and the version: prints the one asked for and returns 0, else nothing and
    // says nothing, whatever else the arguments hold. For a program whose application object
    // takes options of its own out of the arguments: this first, then parse() of the rest.
    std::optional<int> answerHelpOrVersion(const QStringList& arguments);

    // The full help, as --help prints it.
    QString helpText() const;
    // Writes one line, "NAME: problem", and where the usage is told (`helpCommand`, by default
    // "NAME --help"), on standard error; returns the exit status of a bad call.
    int badCall(const QString& problem, const QString& helpCommand = {}) const;

    static constexpr int kBadCallStatus = 2;

private:
    QString programName_;
    QString usage_;
    QString epilogue_;
    QCommandLineParser parser_;
    QCommandLineOption help_;
    QCommandLineOption version_;
    std::function<QString(const QStringList&)> topicHelp_;
};

// The program's arguments as the system gave them, for a program that reads them before it
// makes its application object.
QStringList argumentsOf(int argc, char** argv);

}  // namespace pellora
