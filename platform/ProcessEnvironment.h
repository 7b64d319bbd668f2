#pragma once

// The environment a started program gets: its "NAME=value" entries, put together once as the
// array exec takes and never changed after, so that every launch that uses it shares one block
// and none reads a process's environment while another thread may change it.

#include <QByteArray>
#include <QByteArrayList>
#include <QByteArrayView>

#include <memory>
#include <optional>
#include <vector>

namespace pellora::platform {

class ProcessEnvironment {
public:
    // The entries as given, in order; an entry is "NAME=value" and holds no NUL byte.
    static std::shared_ptr<const ProcessEnvironment> fromEntries(const QByteArrayList& entries);
    // This process's own environment as it is now: to be taken while no other thread can
    // change it.
    static std::shared_ptr<const ProcessEnvironment> ofThisProcess();

    // The entries as exec takes them, ended by a null pointer.
    char* const* block() const { return pointers_.data(); }
    QByteArrayList entries() const;
    // The value of the first entry named `name`.
    std::optional<QByteArray> value(QByteArrayView name) const;

    ProcessEnvironment(const ProcessEnvironment&) = delete;
    ProcessEnvironment& operator=(const ProcessEnvironment&) = delete;

private:
    explicit ProcessEnvironment(const QByteArrayList& entries);

    QByteArray bytes_;             // every entry with its NUL, one after the other
    std::vector<char*> pointers_;  // into bytes_
};

}  // namespace pellora::platform
