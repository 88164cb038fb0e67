// The program in the desktop session: hiding at an automatic launch, and what becomes of
// the compose windows when the session or the machine ends.
#pragma once

#include <functional>

namespace DesktopSession {

// Whether the windows stay hidden: launched by the session at login with HideOnAutolaunch
// set.
bool hidesAtLaunch(bool autolaunched);

// Keeps a power-off from ending the program while the user has unsaved messages. While an
// edited compose window is open it holds the system's delay lock on power-off; when the
// power-off begins there is no time to ask, so the edited messages are saved as drafts and
// the program quits, then the lock is given back. A session end that lets the program ask
// runs the quit check as the Quit command does.
class SessionEndGuard {
public:
    struct Hooks {
        // Take and give back the delay lock; take answers false when there is none to
        // have (no login manager), and it is not asked again.
        std::function<bool()> takeLock;
        std::function<void()> releaseLock;
        // The compose windows' quit check; force saves each edited one instead of asking.
        std::function<bool(bool force)> quitCheck;
        // Ends the program (after the check has passed).
        std::function<void()> quit;
    };

    explicit SessionEndGuard(Hooks hooks) : hooks_(std::move(hooks)) {}
    ~SessionEndGuard();

    // The compose windows' edited marks now.
    void composersEdited(bool anyEdited);
    // The machine is powering off.
    void powerOffStarting();
    // The desktop session ends; mayAsk when the session lets the program ask the user.
    // False when the user kept the program (the session end is to be cancelled).
    bool sessionEnding(bool mayAsk);

    bool holdsLock() const { return held_; }

private:
    void release();

    Hooks hooks_;
    bool held_ = false;
    bool unavailable_ = false;
    bool ended_ = false;
};

} // namespace DesktopSession
