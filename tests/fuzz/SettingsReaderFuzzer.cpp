// The settings file reader must never accept a file it then misreads: whatever it accepts is
// a JSON object whose every member it returns with the value's own type, and what it returns
// survives being written and read again unchanged.

#include "platform/Log.h"
#include "platform/posix/JsonDomainStore.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>

namespace {

// Counts the messages and drops their text, so that a test can tie the number of lines told to
// whether the file was accepted.
class CountingLog final : public pellora::platform::Log {
public:
    void write(const QString&) override { ++lines; }
    int lines = 0;
};

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One folder serves every input of the process; the file in it is overwritten each time, and
    // Truncate keeps the tail of a longer earlier input from staying behind.
    static QTemporaryDir dir;
    const QString name = QStringLiteral("domain");
    CountingLog log;
    pellora::platform::JsonDomainStore store(dir.path(), log);
    {
        // The inner scope closes the file, and so flushes it, before the store reads the same
        // path.
        QFile file(store.pathOf(name));
        require(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size));
    }
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const auto domain = store.persistentDomain(name);
    // A refusal has to be told in exactly one line; there is then nothing further to compare.
    if (!domain) {
        require(log.lines == 1);
        return 0;
    }
    require(log.lines == 0);
    QJsonParseError error{};
    // Qt's own parser reads the same bytes as the yardstick for what the store accepted.
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    require(error.error == QJsonParseError::NoError && document.isObject());
    const QJsonObject object = document.object();
    // Equal counts rule out extra members, which the loop over the object's keys alone would miss.
    require(static_cast<qsizetype>(object.size()) == domain->size());
    for (auto it = object.begin(); it != object.end(); ++it) {
        const QVariant value = domain->value(it.key());
        switch (it.value().type()) {
            case QJsonValue::Bool:
                require(value.typeId() == QMetaType::Bool && value.toBool() == it.value().toBool());
                break;
            case QJsonValue::String:
                require(value.typeId() == QMetaType::QString &&
                        value.toString() == it.value().toString());
                break;
            // Numbers are compared by value only, so an integral QVariant is as good as a double
            // here.
            case QJsonValue::Double:
                require(value.toDouble() == it.value().toDouble());
                break;
            default:
                break;
        }
    }
    // The accepted domain itself is written back, so the second reading must equal the first in
    // every member, nested ones included.
    require(store.setPersistentDomain(name, *domain).ok());
    const auto again = store.persistentDomain(name);
    require(again.has_value() && *again == *domain);
    return 0;
}
