#pragma once

// Whether the service is there, and bringing it up when it is not. The window learns that the
// service runs from its messages and from its name on the session bus, which the bus clears
// the moment the service ends, however it ended; it asks the user's service manager for the
// service when neither has shown up 2.0 s after it opened, or as soon as the bus tells that
// nobody holds the name. No widgets: the delegate shows what happens.

#include "panehost/PreferencePane.h"
#include "platform/Lifetime.h"
#include "platform/ServiceManager.h"
#include "platform/Status.h"
#include "platform/Subscription.h"

#include <chrono>

namespace pellora::pane {

class ServicePresence {
public:
    class Delegate {
    public:
        virtual ~Delegate() = default;
        // The service's name is held again after it was free: a new service runs.
        virtual void serviceAppeared() = 0;
        // The name lost its holder: whatever the window shows of the service is past.
        virtual void serviceGone() = 0;
        // The service manager was asked for the service.
        virtual void serviceStartBegan() = 0;
        // It refused, with its reason, or the service it started did not show up.
        virtual void serviceStartFailed(const QString& reason) = 0;
        virtual void serviceStartSilent() = 0;
        // The service ended and the service manager gave it up: it is not started again until
        // the person asks. `state` says how it ended.
        virtual void serviceFailed(const platform::UnitState& state) = 0;
    };

    // The unit the service manager starts, and the service's name on the bus.
    static inline const QString kServiceUnit = QStringLiteral("de.brisel.pellora.service");
    // A started service holds its name at once and answers soon after; this leaves the
    // service manager time too.
    static constexpr std::chrono::seconds kServiceAnswerTime{10};
    static constexpr std::chrono::seconds kFirstAnswerTime{2};
    // How long after the name went the service manager is asked how the service ended: it
    // has decided by then whether to start it again.
    static constexpr std::chrono::seconds kEndSettledTime{1};

    ServicePresence(const panehost::PaneFacilities& facilities, Delegate& delegate);

    // At load: watches the service's name and schedules the check, which starts the service
    // when it has not shown up since.
    void begin();
    // A message from the service arrived.
    void noteMessage();
    // The service said it ends.
    void noteServiceEnded();
    // True since a message arrived or the name was held, until the service went.
    bool isRunning() const { return running_; }
    // Between asking the service manager and the service's first sign (or the failure).
    bool isStarting() const { return starting_; }
    // Asks the service manager for the service, unless that is under way.
    void startService();
    // The check 2.0 s after load: starts the service when nothing showed that it runs.
    void checkIfServiceIsRunning();

private:
    void nameHeld(bool held);
    void serviceShowedUp();
    void serviceStartFinished(const platform::Status& started);
    void askHowTheServiceEnded();
    void enableAndStart();

    panehost::PaneFacilities facilities_;
    Delegate& delegate_;
    bool running_ = false;
    bool starting_ = false;
    bool checked_ = false;  // the check ran (it runs once per load)
    bool seen_ = false;     // the service showed up since the window opened
    bool nameSeenFree_ = false;
    bool failed_ = false;  // the service manager gave the service up; a start resets that
    int starts_ = 0;       // counts the requests to the service manager, to match their answers
    platform::Subscription nameWatch_;
    // Last: callbacks that come after the presence went find it gone.
    platform::LifetimeGuard lifetime_;
};

}  // namespace pellora::pane
