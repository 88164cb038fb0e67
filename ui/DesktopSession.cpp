#include "ui/DesktopSession.h"

#include "foundation/PDDefaultsTable.h"
#include "foundation/PDUserDefaults.h"

namespace DesktopSession {

bool hidesAtLaunch(bool autolaunched)
{
    return autolaunched && PDUserDefaults::standardUserDefaults().boolForKey(PDDefaults::HideOnAutolaunch);
}

SessionEndGuard::~SessionEndGuard()
{
    release();
}

void SessionEndGuard::release()
{
    if (!held_)
        return;
    held_ = false;
    if (hooks_.releaseLock)
        hooks_.releaseLock();
}

void SessionEndGuard::composersEdited(bool anyEdited)
{
    if (ended_)
        return;
    if (!anyEdited) {
        release();
        return;
    }
    if (held_ || unavailable_ || !hooks_.takeLock)
        return;
    held_ = hooks_.takeLock();
    unavailable_ = !held_;
}

void SessionEndGuard::powerOffStarting()
{
    if (ended_)
        return;
    bool saved = !hooks_.quitCheck || hooks_.quitCheck(true);
    // The power-off goes on either way; holding the lock longer only delays it.
    release();
    if (saved) {
        ended_ = true;
        if (hooks_.quit)
            hooks_.quit();
    }
}

bool SessionEndGuard::sessionEnding(bool mayAsk)
{
    if (ended_)
        return true;
    bool mayQuit = !hooks_.quitCheck || hooks_.quitCheck(!mayAsk);
    if (!mayQuit)
        return false;
    ended_ = true;
    release();
    if (hooks_.quit)
        hooks_.quit();
    return true;
}

} // namespace DesktopSession
