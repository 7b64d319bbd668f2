#pragma once

#include <QString>

namespace pellora::platform {

// The outcome of an operation that can fail: success, or a failure with a text a person reads.
class Status {
public:
    static Status success() { return Status(); }
    static Status failure(QString error) { return Status(std::move(error)); }

    bool ok() const { return !failed_; }
    const QString& error() const { return error_; }

private:
    Status() = default;
    explicit Status(QString error) : failed_(true), error_(std::move(error)) {}

    bool failed_ = false;
    QString error_;
};

}  // namespace pellora::platform
