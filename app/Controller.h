// The application controller: wires the long-lived services together at launch (defaults,
// the main-thread work queue, the mail fetcher with its destination, sources and timer),
// answers the menu commands, keeps the unread count of the incoming mailbox and decides
// whether the program may quit.
//
// The windows and the mail stores are reached through two small interfaces that the
// layers above register: ControllerWindows (the toolkit side) and Controller::Services
// (mailboxes, spool and host sources).
#pragma once

#include "foundation/PDNotification.h"
#include "storage/MailboxDirectory.h"
#include "storage/MessageRepository.h"

#include <functional>
#include <string>
#include <vector>

inline constexpr const char* PDInitializingMailboxes = "PDInitializingMailboxes";
inline constexpr const char* PDUpdateUnreadCount = "_PDUpdateUnreadCount";

// What the toolkit side does for the controller. Headless, everything is a no-op.
class ControllerWindows {
public:
    virtual ~ControllerWindows() = default;
    virtual void openMailboxes() {}
    virtual void composeNewMessage() {}
    virtual void displayAddressBook() {}
    virtual void loadHostInspector() {}
    virtual void displayPreferences() {}
    virtual void loadInfoPanel() {}
    virtual void findMessages() {}
    virtual void beep() {}
    virtual void showUnreadCount(unsigned /*count*/) {}
    // Quit check over compose windows; true when the program may quit.
    virtual bool composeWindowsAllCleanAndCanTerminate() { return true; }
    // Asks the application to quit; it calls applicationShouldTerminate first.
    virtual void terminate() {}
};

class Controller {
public:
    // Filled by the mailbox and host layers; an empty function means "none yet".
    struct Services {
        std::function<MessageRepositoryPtr()> incomingDestination;
        std::function<MessageRepositoryPtr(const std::string& path)> spoolSource;
        std::function<std::vector<MessageRepositoryPtr>()> remoteSources;
        // The accounts as mailboxes, with the repositories to fetch from; when set it
        // stands in for remoteSources.
        std::function<MailboxTree(std::vector<MessageRepositoryPtr>* sources)> remoteMailboxes;
    };
    // The mailbox directory's side: merges the remote tree into the directory that posted
    // "PDInitializingMailboxes" (the notification's object). The ui layer sets it.
    using MailboxDirectoryAdder = std::function<void(const void* directory, const MailboxTree& tree)>;
    static void setMailboxDirectoryAdder(MailboxDirectoryAdder adder);

    Controller(ControllerWindows& windows, Services services);
    ~Controller();
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // Before the interface shows: the critical-error hook and the termination signal.
    void applicationWillFinishLaunching();
    // The launch wiring. Interactive launches honour DisplayMailboxesOnStartup and
    // RetrieveOnStartup; a headless launch (one command, then exit) does neither and arms
    // no timer.
    void applicationDidFinishLaunching(bool interactive);
    // False while compose windows keep the program; otherwise releases what the process
    // holds and posts "PDProcessWillTerminate".
    bool applicationShouldTerminate();

    void retrieveMail();
    void openMailboxes() { windows_.openMailboxes(); }
    void composeNewMessage() { windows_.composeNewMessage(); }
    void displayAddressBook() { windows_.displayAddressBook(); }
    void loadHostInspector() { windows_.loadHostInspector(); }
    void displayPreferences() { windows_.displayPreferences(); }
    void loadInfoPanel() { windows_.loadInfoPanel(); }
    void findMessages() { windows_.findMessages(); }

    // Rebuilds the fetcher's sources: remote hosts first, then the spool paths of
    // AdditionalBerkleyMailSources.
    void addMailSources();
    // On "PDInitializingMailboxes": the accounts' mailboxes go into the directory, and the
    // ones fetched from become the fetcher's remote sources.
    void addRemoteHostsToMailboxController(const PDNotification& notification);

    // The timed-retrieval period in seconds, 0 when timed retrieval is off.
    static double fetchInterval(long timedMailRetrieval, long timeScale);

private:
    void watchUnreadCount(const MessageRepositoryPtr& incoming);
    void setMailSources(const std::vector<MessageRepositoryPtr>& remote);
    static void criticalErrorHook(const std::string& message, void* context);

    ControllerWindows& windows_;
    Services services_;
    std::vector<PDObserverToken> observers_;
    // A mailbox directory registers the sources from its tree from then on.
    bool directoryKnown_ = false;
};
