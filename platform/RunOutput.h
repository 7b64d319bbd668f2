#pragma once

// Where the output of each run of a program goes: its standard output and standard error.

#include <QByteArray>
#include <QByteArrayView>

#include <unistd.h>

#include <utility>

namespace pellora::platform {

// A descriptor for a run's output, closed when this goes; none: the run writes where this
// process writes.
class OutputDestination {
public:
    OutputDestination() = default;
    explicit OutputDestination(int descriptor) : descriptor_(descriptor) {}
    ~OutputDestination() {
        if (descriptor_ >= 0) {
            ::close(descriptor_);
        }
    }
    OutputDestination(OutputDestination&& other) noexcept
        : descriptor_(std::exchange(other.descriptor_, -1)) {}
    OutputDestination& operator=(OutputDestination&& other) noexcept {
        std::swap(descriptor_, other.descriptor_);
        return *this;
    }

    // -1 for this process's own output.
    int descriptor() const { return descriptor_; }

private:
    int descriptor_ = -1;
};

class RunOutput {
public:
    virtual ~RunOutput() = default;
    // A destination for the output of one run, under `name`, the run's name where the output
    // is kept (its identifier in the system log). Never waits; a destination that cannot be
    // had now is this process's own output.
    virtual OutputDestination openFor(QByteArrayView name) = 0;
    // Whether runs' output is kept under their names; if not, it is where this process's is.
    virtual bool keepsNames() const = 0;
    // The first part of what the run `name` has written so far, and no more of it from now on
    // (what it writes still goes where its output is kept); empty when nothing is kept of it.
    // Reads what the run has written and this process has not read yet first, so that a run
    // that has just ended has all of its first part.
    virtual QByteArray takeFirstPart(QByteArrayView name) = 0;
    // This process ends: the output of runs that go on is kept on as before.
    virtual void handOver() = 0;
};

}  // namespace pellora::platform
