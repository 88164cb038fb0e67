/*
 * Carries a pellwin command line from start to exit status. main() guards both output streams,
 * prepares the process through initialize(), parses the arguments that come back and passes
 * control to the code for the named command. Fetching is carried out here: runFetch() drives a
 * Controller without windows and waits on the main run loop until a fetch cycle is over.
 * services() supplies the callbacks through which that Controller reaches local, spool and remote
 * mailboxes.
 */
#include "app/Application.h"

#include "app/BuiltInFilters.h"
#include "app/CommandLine.h"
#include "app/FilterController.h"
#include "app/HostsCommand.h"
#include "app/ListCommand.h"
#include "app/MailboxesCommand.h"
#include "app/MailFetcher.h"
#include "app/PellwinDefaultHandler.h"
#include "app/SendCommand.h"
#include "app/SettingsCommand.h"
#include "app/ShowCommand.h"
#include "foundation/ErrorHandler.h"
#include "foundation/PDException.h"
#include "foundation/PDFormat.h"
#include "foundation/PDRunLoop.h"
#include "foundation/PDSignalHandler.h"
#include "foundation/PDTerminalText.h"
#include "foundation/PDThread.h"
#include "foundation/PDUserDefaults.h"
#include "model/Message.h"
#include "protocols/HostLoader.h"
#include "storage/BerkleySpoolMessageRepository.h"
#include "storage/Mailbox.h"
#include "storage/RemoteMailboxes.h"

#include <iostream>
#include <limits>
#include <unistd.h>

namespace {

// Headless, the error handler's presenter writes to standard error.
void presentWarning(const std::string& text)
{
    ErrorHandler::mainHandler().presentWarning(text);
}

// No windows; a termination signal ends the command's wait.
class HeadlessWindows : public ControllerWindows {
public:
    void terminate() override { interrupted = true; }
    // terminate() only sets this flag. The wait in runFetch() tests it, so an interrupted fetch
    // still goes through the normal shutdown at the end of that function.
    bool interrupted = false;
};

int runFetch(const CommandLine& line)
{
    // The defaults are started before the Controller is built. headless is declared ahead of the
    // controller that is given it, and so is destroyed after it.
    Application::startDefaults(presentWarning);
    HeadlessWindows headless;
    Controller controller(headless, Application::services());
    controller.applicationWillFinishLaunching();
    controller.applicationDidFinishLaunching(false);

    auto fetcher = MailFetcher::defaultFetcher();
    int status = PellwinExitSuccess;
    if (!fetcher->mailDestination()) {
        std::cerr << "pellwin: fetch: there is no incoming mailbox to fetch into\n";
        status = PellwinExitFailure;
    } else {
        size_t sources = fetcher->mailSources().size();
        // Read before fetch() is called; read later, it could already include the new cycle, and
        // the wait below would not see the count rise.
        auto before = fetcher->cyclesCompleted();
        fetcher->fetch();
        // The wait ends when the count has grown and no fetch is running, or on an interruption.
        // The infinite limit means that a slow server does not end it.
        PDRunLoop::mainRunLoop().runUntil(
            [&] { return headless.interrupted || (fetcher->cyclesCompleted() > before && !fetcher->isFetching()); },
            std::numeric_limits<double>::infinity());
        // Handles what is still queued on the run loop before the result is read.
        PDRunLoop::mainRunLoop().processPending();
        auto result = fetcher->lastCycleResult();
        // An interruption counts only while a fetch is still running; if the cycle had already
        // ended, its real result is reported below. A failed cycle may have stored messages all
        // the same, so their number is printed too.
        if (headless.interrupted && fetcher->isFetching()) {
            std::cerr << "pellwin: fetch interrupted\n";
            status = PellwinExitFailure;
        } else if (result.failed) {
            std::cerr << "pellwin: fetch failed: " << result.error << '\n';
            if (result.appended)
                std::cerr << PDFormat("pellwin: %u message%@ stored in %@ all the same\n", result.appended,
                                      result.appended == 1 ? " was" : "s were", fetcher->mailDestination()->title());
            status = PellwinExitFailure;
        } else if (!line.has("--quiet")) {
            std::cout << PDFormat("Fetched %u message%@ from %u source%@ into %@\n", result.appended,
                                  result.appended == 1 ? "" : "s", static_cast<unsigned>(sources),
                                  sources == 1 ? "" : "s", fetcher->mailDestination()->title());
        }
    }
    // Also reached when there was no destination or the fetch failed, so the launch calls above
    // are matched by a shutdown on each of these paths.
    controller.applicationShouldTerminate();
    return status;
}

// A command's workers (a descriptor being closed, an opener being reaped) end before the
// process does: none still runs while the statics are destroyed.
struct WorkersJoinedAtEnd {
    ~WorkersJoinedAtEnd() { PDThread::stopAndJoinWorkers(); }
};

} // namespace

namespace Application {

std::vector<std::string> initialize(int argc, char** argv)
{
    PDSignalHandler::initialize();
    PDThread::recordMainThread();
    // Flag changes of any header are announced, also before a mailbox is open.
    Message::installHeaderNotifications();
    registerBuiltInFilters();
    FilterController::installDisplayChain();
    // Leaves out the program name. main() parses what setArguments() returns, not this list.
    std::vector<std::string> args(argv + 1, argv + argc);
    return PDUserDefaults::setArguments(args);
}

// Kept apart from initialize(), so that help, version and usage errors are answered without
// starting the defaults.
void startDefaults(const Warning& warn)
{
    PellwinDefaultHandler handler;
    handler.startUp(warn);
}

Controller::Services services()
{
    // The lambdas only describe how to open things; no mailbox is opened and no host list is
    // loaded until one of them is called.
    Controller::Services services;
    services.incomingDestination = []() -> MessageRepositoryPtr {
        // A missing active mailbox raises an exception with the mailbox path, so a caller never
        // receives a null pointer from this check.
        auto active = BerkleyMailbox::activeMailbox();
        if (!active)
            PDException::raise(NSInternalInconsistencyException,
                               PDFormat("Unable to create Active.mbox at %@", Mailbox::mailboxPath()));
        return active->repository();
    };
    services.spoolSource = [](const std::string& path) -> MessageRepositoryPtr {
        return BerkleySpoolMessageRepository::repositoryWithPath(path);
    };
    services.remoteMailboxes = [](std::vector<MessageRepositoryPtr>* sources) {
        // When no host list can be loaded, an empty one is used, and the call still goes ahead.
        auto hosts = HostLoader::defaultLoader().loadHosts();
        return RemoteMailboxes::remoteHostsAsMailboxes(hosts ? *hosts : HostList{}, sources);
    };
    return services;
}

int main(int argc, char** argv, GuiEntry gui)
{
    // Subjects, names and server replies may hold escape sequences meant for a terminal.
    PDTerminal::Guard visibleOutput(std::cout, STDOUT_FILENO);
    PDTerminal::Guard visibleErrors(std::cerr, STDERR_FILENO);
    auto args = initialize(argc, argv);
    CommandLine line = CommandLine::parse(args);
    // Tested before --help and --version, so a malformed command line gives the usage status even
    // if it contains one of them.
    if (!line.error.empty()) {
        std::cerr << "pellwin: " << line.error << "\nTry \"pellwin --help\".\n";
        return PellwinExitUsage;
    }
    if (line.has("--help") || line.command == "help") {
        std::cout << CommandLine::usage();
        return PellwinExitSuccess;
    }
    if (line.has("--version")) {
        std::cout << "Pellwin " << PELLWIN_VERSION_STRING << '\n';
        return PellwinExitSuccess;
    }
    // Declared outside the try block, so its destructor runs on every return below, including the
    // one in the catch handler. The early returns above come before it exists.
    WorkersJoinedAtEnd joined;
    try {
        if (line.command == "fetch")
            return runFetch(line);
        // Standard input is handed to the command as a stream, as the output streams are for
        // mailboxes and copy.
        if (line.command == "send") {
            startDefaults(presentWarning);
            return runSendCommand(line.options, std::cin);
        }
        if (line.command == "hosts")
            return runHostsCommand(line.operands, line.options);
        if (line.command == "list") {
            Application::startDefaults(presentWarning);
            return runListCommand(line.operands[0], line.value("--sort"));
        }
        if (line.command == "show") {
            Application::startDefaults(presentWarning);
            return runShowCommand(line.operands[0], line.operands[1], line.value("--attachments"), line.has("--raw"),
                                  line.has("--json"));
        }
        if (line.command == "mailboxes") {
            Application::startDefaults(presentWarning);
            return runMailboxesCommand(std::cout, std::cerr);
        }
        if (line.command == "copy") {
            Application::startDefaults(presentWarning);
            return runCopyCommand(line.operands, line.options, std::cout, std::cerr);
        }
        if (line.command == "settings")
            return runSettingsCommand(line.operands);
        // The window program serves compose requests and mailto: links too.
        if (line.command == "gui" || line.command == "compose" || line.command == "mailto") {
            if (!gui) {
                std::cerr << "pellwin: this build has no window front end; see \"pellwin --help\"\n";
                return PellwinExitFailure;
            }
            // The front end receives the original argc and argv, not the parsed line.
            return gui(argc, argv);
        }
    } catch (const std::exception& e) {
        std::cerr << "pellwin: " << line.command << ": " << e.what() << '\n';
        return PellwinExitFailure;
    }
    // Each branch above returns, so only a command that matched none of them gets here.
    std::cerr << "pellwin: unknown command \"" << line.command << "\"\n";
    return PellwinExitUsage;
}

} // namespace Application
