// What a transient scope per started program costs: starts COUNT short programs at RATE per
// second, each in a scope of its own (as desktop launchers start applications) or not, and
// reports the CPU time per program of this launcher, of the user's service manager and of the
// session bus. Run inside a user service of a systemd --user (bench/scope/run does), where the
// manager may move the started programs.
//
// usage: scope_cost none|scope COUNT RATE
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

extern char** environ;

// One name and value pair as the service manager takes it, the D-Bus structure (sv). QDBusVariant
// rather than QVariant gives the value its variant type on the wire.
struct Property {
    QString name;
    QDBusVariant value;
};
Q_DECLARE_METATYPE(Property)
struct AuxUnit {
    QString name;
    QList<Property> properties;
};
Q_DECLARE_METATYPE(AuxUnit)

QDBusArgument& operator<<(QDBusArgument& out, const Property& property) {
    // The begin and end calls make the two fields one structure; without them they would be
    // written as two separate values.
    out.beginStructure();
    out << property.name << property.value;
    out.endStructure();
    return out;
}
// The program only sends these types, but qDBusRegisterMetaType needs the reading operator as well
// as the writing one.
const QDBusArgument& operator>>(const QDBusArgument& in, Property& property) {
    in.beginStructure();
    in >> property.name >> property.value;
    in.endStructure();
    return in;
}
// The list is written through the operator for Property, which makes the whole (sa(sv)), the
// element type of StartTransientUnit's last argument.
QDBusArgument& operator<<(QDBusArgument& out, const AuxUnit& unit) {
    out.beginStructure();
    out << unit.name << unit.properties;
    out.endStructure();
    return out;
}
const QDBusArgument& operator>>(const QDBusArgument& in, AuxUnit& unit) {
    in.beginStructure();
    in >> unit.name >> unit.properties;
    in.endStructure();
    return in;
}

namespace {

// utime + stime of a process, in microseconds.
double processCpu(pid_t pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    // A process that cannot be read counts as having used nothing.
    if (!stat.open(QIODevice::ReadOnly)) {
        return 0;
    }
    const QByteArray text = stat.readAll();
    // The program's name stands in parentheses and may itself hold spaces or a ')', so splitting
    // starts two characters past the last one. From "812 (my prog) S 1 ..." the first field is
    // then "S", the third of the whole line, which puts utime, the 14th, at index 11 and stime at
    // 12.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    const double ticks = fields.value(11).toDouble() + fields.value(12).toDouble();
    // Turns clock ticks into microseconds: at 100 ticks a second, 25 ticks are 250000. One tick is
    // then 10 ms, so the cost per program means something only over many programs.
    return ticks * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Covers all threads of this process, Qt's own included, but not the started programs.
double ownCpu() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    if (argc != 4) {
        std::fprintf(stderr, "usage: scope_cost none|scope COUNT RATE\n");
        return 2;
    }
    // Any word other than "scope" runs without scopes.
    const bool scopes = QByteArray(argv[1]) == "scope";
    const int count = std::atoi(argv[2]);
    const int rate = std::atoi(argv[3]);
    // The types must be known to QtDBus before the first call is built, or their values could not
    // be written into the message. The list of uint is for the "PIDs" property.
    qDBusRegisterMetaType<Property>();
    qDBusRegisterMetaType<QList<Property>>();
    qDBusRegisterMetaType<AuxUnit>();
    qDBusRegisterMetaType<QList<AuxUnit>>();
    qDBusRegisterMetaType<QList<uint>>();
    // Ended programs are reaped by the kernel.
    signal(SIGCHLD, SIG_IGN);

    QDBusConnection bus = QDBusConnection::sessionBus();
    // systemd sets MANAGERPID for the services of a user manager; unset, it reads as 0 and the
    // check below ends the program.
    const pid_t manager = static_cast<pid_t>(qEnvironmentVariableIntValue("MANAGERPID"));
    const pid_t busDaemon = static_cast<pid_t>(
        bus.interface()->servicePid(QStringLiteral("org.freedesktop.DBus")).value());
    if (!bus.isConnected() || manager <= 0 || busDaemon <= 0) {
        std::fprintf(stderr, "scope_cost: no session bus or no service manager to measure\n");
        return 1;
    }

    // The starting values are read after the connection and the lookups, so that this preparation
    // is not charged to the programs.
    const double ownBefore = ownCpu();
    const double managerBefore = processCpu(manager);
    const double busBefore = processCpu(busDaemon);
    // `launched` counts programs that really started, `answered` the manager's replies of either
    // kind, and `refused` the errors among them. All are touched only from callbacks on the main
    // thread, so they need no lock.
    int launched = 0;
    int answered = 0;
    int refused = 0;
    QString firstError;
    QElapsedTimer clock;
    clock.start();
    QTimer pacer;
    pacer.setTimerType(Qt::PreciseTimer);
    const auto finish = [&] {
        // The manager removes each scope once its program has ended: part of the cost.
        QTimer::singleShot(1500, &app, [&] {
            // A double, so that the divisions below keep their fractions. The 1500 ms before this
            // leave time for the last program, which sleeps 0.2 s, to end and its scope to go.
            const double n = launched;
            std::printf(
                "{\"mode\": \"%s\", \"programs\": %d, \"launcher_us\": %.1f, "
                "\"manager_us\": %.1f, \"bus_us\": %.1f, \"refused\": %d, "
                "\"first_error\": \"%s\"}\n",
                scopes ? "scope" : "none", launched, (ownCpu() - ownBefore) / n,
                (processCpu(manager) - managerBefore) / n, (processCpu(busDaemon) - busBefore) / n,
                refused, qPrintable(firstError));
            app.quit();
        });
    };
    // Program k, counted from 0, is due k * 1000 / RATE ms after the start. At 50 a second and 100
    // ms, 100 * 50 / 1000 is 5, so the loop runs until six have been started. The pace comes from
    // the clock; the timer only decides how often it is looked at.
    QObject::connect(&pacer, &QTimer::timeout, &app, [&] {
        // Catches up on the programs due by now, so that the rate holds under load.
        while (launched < count && clock.elapsed() * rate / 1000 >= launched) {
            // Arrays rather than literals, because the argument list takes pointers to writable
            // characters.
            char sleepName[] = "sleep";
            char duration[] = "0.2";
            char* arguments[] = {sleepName, duration, nullptr};
            pid_t child = 0;
            // A program that did not start is not counted, so the loop tries again for the same
            // place.
            if (posix_spawn(&child, "/bin/sleep", nullptr, nullptr, arguments, environ) != 0) {
                continue;
            }
            ++launched;
            if (!scopes) {
                continue;
            }
            QDBusMessage start =
                QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.systemd1"),
                                               QStringLiteral("/org/freedesktop/systemd1"),
                                               QStringLiteral("org.freedesktop.systemd1.Manager"),
                                               QStringLiteral("StartTransientUnit"));
            // The program already runs, and "PIDs" has the manager move it into the new scope.
            // "CollectMode" lets a scope that failed be unloaded too, where it would otherwise
            // stay until reset.
            const QList<Property> properties = {
                {QStringLiteral("PIDs"),
                 QDBusVariant(QVariant::fromValue(QList<uint>{static_cast<uint>(child)}))},
                {QStringLiteral("CollectMode"), QDBusVariant(QStringLiteral("inactive-or-failed"))},
                {QStringLiteral("Description"), QDBusVariant(QStringLiteral("bench run"))},
            };
            // The pid makes the name distinct among running programs, as in
            // app-pellora-bench-4711.scope. "fail" refuses the start if it conflicts with a job
            // already queued. The empty list of further units must still be sent, since the
            // method's signature has four arguments.
            start << QStringLiteral("app-pellora-bench-%1.scope").arg(child)
                  << QStringLiteral("fail") << QVariant::fromValue(properties)
                  << QVariant::fromValue(QList<AuxUnit>{});
            // Sent without waiting for the reply, so that a slow manager does not hold up the pace
            // of the launches.
            auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(start), &app);
            QObject::connect(watcher, &QDBusPendingCallWatcher::finished, &app,
                             [&, watcher, launchedNow = launched] {
                                 // An error is an answer as well, so a refusal does not keep the
                                 // run from finishing. Only the first message is kept for the
                                 // report.
                                 if (watcher->isError()) {
                                     ++refused;
                                     if (firstError.isEmpty()) {
                                         firstError = watcher->error().message();
                                     }
                                 }
                                 // The watcher is still sending its signal here, so it is deleted
                                 // later, from the event loop.
                                 watcher->deleteLater();
                                 // Each program started in scope mode brings one answer, so this
                                 // is true once, at the last of them.
                                 if (++answered == count) {
                                     finish();
                                 }
                                 static_cast<void>(launchedNow);
                             });
        }
        if (launched == count) {
            pacer.stop();
            // Without scopes no answers will come, so the run finishes here; with them the last
            // answer does it.
            if (!scopes) {
                finish();
            }
        }
    });
    // At rates above 1000 a second one tick starts several programs: at 2000, about two.
    pacer.start(1);
    return app.exec();
}
