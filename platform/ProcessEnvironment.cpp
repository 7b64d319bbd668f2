/*
 * Copies environment entries into one buffer, each ended by a NUL, and keeps a null-terminated
 * array of pointers into it. The object is built once and shared as const, and lookups walk that
 * array.
 */
#include "platform/ProcessEnvironment.h"

#include <unistd.h>

#include <cstring>

namespace pellora::platform {

ProcessEnvironment::ProcessEnvironment(const QByteArrayList& entries) {
    qsizetype room = 0;
    for (const QByteArray& entry : entries) {
        room += entry.size() + 1;
    }
    bytes_.reserve(room);
    // Offsets, not pointers, while the buffer fills: "A=1" and "BC=2" start at 0 and 4 and take 9
    // bytes. An empty list leaves just the null pointer.
    std::vector<qsizetype> starts;
    starts.reserve(static_cast<size_t>(entries.size()));
    for (const QByteArray& entry : entries) {
        starts.push_back(bytes_.size());
        bytes_.append(entry);
        bytes_.append('\0');
    }
    // The pointers are taken once the bytes are in place: the buffer no longer moves.
    pointers_.reserve(starts.size() + 1);
    for (const qsizetype start : starts) {
        pointers_.push_back(bytes_.data() + start);
    }
    pointers_.push_back(nullptr);
}

std::shared_ptr<const ProcessEnvironment> ProcessEnvironment::fromEntries(
    const QByteArrayList& entries) {
    // make_shared cannot reach the private constructor.
    return std::shared_ptr<const ProcessEnvironment>(new ProcessEnvironment(entries));
}

std::shared_ptr<const ProcessEnvironment> ProcessEnvironment::ofThisProcess() {
    QByteArrayList entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        entries.append(QByteArray(*entry));
    }
    return fromEntries(entries);
}

QByteArrayList ProcessEnvironment::entries() const {
    QByteArrayList entries;
    for (char* const* entry = block(); *entry != nullptr; ++entry) {
        entries.append(QByteArray(*entry));
    }
    return entries;
}

std::optional<QByteArray> ProcessEnvironment::value(QByteArrayView name) const {
    for (char* const* entry = block(); *entry != nullptr; ++entry) {
        const QByteArrayView text(*entry);
        // The size test keeps the index in range, and the '=' test stops "PATH" from matching
        // "PATHEXT=x". An entry "A=" gives an empty value, not nullopt.
        if (text.size() > name.size() && text[name.size()] == '=' && text.startsWith(name)) {
            return text.sliced(name.size() + 1).toByteArray();
        }
    }
    return std::nullopt;
}

}  // namespace pellora::platform
