/*
 * Starts the window program, wires its parts together and takes them down again. The run function
 * reads the command line and either hands the request to a running instance or becomes the primary
 * one. It then installs the handlers through which composers, mail links, alerts and requests from
 * other programs reach the windows, and enters the event loop. The controller asks for windows
 * through an adapter that makes most of them on demand. Several handlers hold references to locals
 * of the run function, so they are cleared before it returns.
 */
#include "ui/qt/QtApplication.h"

#include "app/Application.h"
#include "app/CommandLine.h"
#include "app/MailFetcher.h"
#include "app/ComposeRequest.h"
#include "foundation/ErrorHandler.h"
#include "foundation/PDRunLoop.h"
#include "foundation/PDUserDefaults.h"
#include "mime/Urlifier.h"
#include "ui/DesktopSession.h"
#include "ui/PopListener.h"
#include "ui/qt/AboutWindow.h"
#include "ui/qt/AccountAssistantWindow.h"
#include "ui/qt/AddressBookWindow.h"
#include "ui/qt/ComposerWindow.h"
#include "ui/qt/DesktopNotifier.h"
#include "ui/qt/HostManagerWindow.h"
#include "ui/qt/MailClientBus.h"
#include "ui/qt/MailboxWindow.h"
#include "ui/qt/MainWindow.h"
#include "ui/qt/PreferencesWindow.h"
#include "ui/qt/QtAlertPresenter.h"
#include "ui/qt/QtRunLoopBridge.h"
#include "ui/qt/RepositoryViewerWindow.h"
#include "ui/qt/SessionEndWatcher.h"

#include <QApplication>
#include <QTimer>

#include <filesystem>
#include <iostream>
#include <memory>

namespace {

// The controller's view of the windows.
class QtControllerWindows : public ControllerWindows {
public:
    explicit QtControllerWindows(MainWindow& window) : window_(window) {}

    void beep() override { QApplication::beep(); }
    void showUnreadCount(unsigned count) override { window_.showUnreadCount(count); }
    void terminate() override { window_.close(); }
    void composeNewMessage() override { ComposerWindow::openComposer(); }
    bool composeWindowsAllCleanAndCanTerminate() override { return Composer::composeWindowsAllCleanAndCanTerminate(); }
    // Made on first use and kept.
    void loadHostInspector() override
    {
        // The host list is loaded only when the window is made; later calls bring the same window
        // forward with what it holds. If loading yields no list, the window starts with an empty
        // one.
        if (!hosts_) {
            HostLoader& loader = HostLoader::defaultLoader();
            hosts_ = std::make_unique<HostManagerWindow>(loader);
            hosts_->setHostList(loader.loadHosts().value_or(HostList{}));
        }
        hosts_->show();
        hosts_->raise();
        hosts_->activateWindow();
    }
    void displayAddressBook() override
    {
        if (!addressBook_)
            addressBook_ = std::make_unique<AddressBookWindow>(AddressBookController::defaultController());
        addressBook_->display();
    }

    void loadInfoPanel() override
    {
        if (!about_)
            about_ = std::make_unique<AboutWindow>();
        about_->display();
    }

    // Made on first use and kept, so staged changes survive closing the window.
    void displayPreferences() override
    {
        if (!preferences_)
            preferences_ = std::make_unique<PreferencesWindow>();
        preferences_->show();
        preferences_->raise();
        preferences_->activateWindow();
    }

    void openMailboxes() override
    {
        // The warning has been presented by then, so a failed attempt simply ends here.
        if (!makeMailboxWindow())
            return;
        mailboxes_->show();
        mailboxes_->raise();
        mailboxes_->activateWindow();
    }
    // The finder searches the mailbox panel's selection; the panel itself need not show.
    void findMessages() override
    {
        if (makeMailboxWindow())
            mailboxes_->showFinder();
    }

private:
    // Made on first use and kept; a directory that cannot be set up is reported.
    bool makeMailboxWindow()
    {
        if (mailboxes_)
            return true;
        // When the constructor throws, mailboxes_ stays null, so the next request tries again from
        // the start.
        try {
            mailboxes_ = std::make_unique<MailboxWindow>(MailboxController::defaultController());
        } catch (const std::exception& e) {
            ErrorHandler::mainHandler().presentWarning(e.what());
            return false;
        }
        return true;
    }

    // Held by reference: the main window has to outlive this object, which run ensures by
    // declaring it earlier.
    MainWindow& window_;
    // A null pointer means the window has not been asked for yet. The windows are destroyed with
    // this object, while the application object still exists.
    std::unique_ptr<HostManagerWindow> hosts_;
    std::unique_ptr<AddressBookWindow> addressBook_;
    std::unique_ptr<PreferencesWindow> preferences_;
    std::unique_ptr<MailboxWindow> mailboxes_;
    std::unique_ptr<AboutWindow> about_;
};

// What the window program was started for: its command line without the settings.
std::optional<WindowRequest> windowRequest(int argc, char** argv, std::string* error)
{
    // The program name is skipped. The settings have to be taken out first, because the parser
    // gets only the arguments that setArguments gives back.
    auto args = PDUserDefaults::setArguments(std::vector<std::string>(argv + 1, argv + argc));
    CommandLine line = CommandLine::parse(args);
    if (!line.error.empty()) {
        *error = line.error;
        return std::nullopt;
    }
    // With an error code, current_path does not throw when the directory cannot be read; it gives
    // an empty path instead.
    std::error_code ignored;
    return WindowRequest::fromCommandLine(line, std::filesystem::current_path(ignored).string(), error);
}

void bringForward(QWidget& window)
{
    window.show();
    window.raise();
    window.activateWindow();
}

} // namespace

namespace QtApplication {

int run(int argc, char** argv)
{
    // Locals are destroyed in reverse order, so the application object, declared first, outlives
    // the bridge, the windows and the controller below.
    QApplication app(argc, argv);
    QApplication::setApplicationName("Pellwin");
    QApplication::setApplicationVersion(PELLWIN_VERSION_STRING);
    QtRunLoopBridge bridge(PDRunLoop::mainRunLoop());

    // One Pellwin per user: a later start hands its request to the running one.
    std::string requestError;
    auto request = windowRequest(argc, argv, &requestError);
    if (!request) {
        std::cerr << "pellwin: " << requestError << '\n';
        return PellwinExitFailure;
    }
    PopListener& listener = PopListener::defaultListener();
    MailClientAdaptor adaptor(listener);
    MailClientInstance instance(QDBusConnection::sessionBus(), adaptor);
    QString busError;
    // Only the primary instance goes on. A hand-off is a success for this process, since the
    // running one has taken the request; no window has been made up to this point.
    switch (instance.start(*request, &busError)) {
    case MailClientInstance::Start::HandedOff:
        return PellwinExitSuccess;
    case MailClientInstance::Start::Failed:
        std::cerr << "pellwin: " << busError.toStdString() << '\n';
        return PellwinExitFailure;
    case MailClientInstance::Start::Primary:
        break;
    }

    MainWindow window;
    RepositoryViewerWindow::install();
    // Has to be in place before anything below can open a composer.
    Composer::setViewFactory(&ComposerWindow::makeView);
    // Called to find the compose window that takes addresses; without an active one it returns
    // nothing. The two functions hold the composer weakly, so they do not keep it alive, and they
    // do nothing once it is gone.
    AddressBookController::defaultController().setDestinationFinder([]() -> std::optional<AddressBookController::Destination> {
        std::weak_ptr<Composer> composer = ComposerWindow::activeComposer();
        if (composer.expired())
            return std::nullopt;
        return AddressBookController::Destination{
            [composer](const std::string& text) { if (auto c = composer.lock()) c->addToTo(text); },
            [composer](const std::string& text) { if (auto c = composer.lock()) c->addToCc(text); }};
    });
    // A mail-to link opens a compose window for the current viewer, addressed to it.
    Urlifier::setMailtoHandler([](const std::string& address) {
        auto composer = ComposerWindow::openComposer(Composer::sourceForViewer(RepositoryViewer::currentViewer()));
        composer->addToTo(address);
    });
    // Set before the defaults are started, since the callback on the next line reports its
    // warnings through this presenter.
    ErrorHandler::mainHandler().setPresenter(std::make_shared<QtAlertPresenter>(&window));
    Application::startDefaults([](const std::string& text) { ErrorHandler::mainHandler().presentWarning(text); });
    QtControllerWindows windows(window);
    Controller controller(windows, Application::services());
    controller.applicationWillFinishLaunching();
    window.setController(&controller);
    // A mailbox directory that fails here costs only the list: the warning is shown and the start
    // goes on.
    try {
        window.showMailboxes(MailboxController::defaultController(false));
    } catch (const std::exception& e) {
        ErrorHandler::mainHandler().presentWarning(e.what());
    }
    // Requests from other programs are answered first and served from the event loop.
    AccountAssistantWindow::addMenuItem(window);
    DesktopNotifier notifier;
    // A zero timer runs the task on a later pass of the event loop instead of inside the
    // listener's own call.
    listener.setScheduler([](PopListener::Task task) { QTimer::singleShot(0, qApp, std::move(task)); });
    listener.setRetriever([&controller] { controller.retrieveMail(); });
    listener.setActivator([&window] { bringForward(window); });
    // The user has answered the quit check by then (or the messages were saved): the quit
    // that follows, once the session's signal has returned, does not ask again.
    SessionEndWatcher sessionEnd([&window] {
        for (const auto& composer : Composer::openComposers())
            composer->setEdited(false);
        QTimer::singleShot(0, &window, [&window] { window.close(); });
    });
    // The name may be released here and again after the event loop, so release has to bear a
    // second call.
    auto quitting = PDNotificationCenter::defaultCenter().addObserver(PDProcessWillTerminate, nullptr,
                                                                      [&instance](const PDNotification&) { instance.release(); });
    bool hidden = DesktopSession::hidesAtLaunch(request->autolaunched);
    if (!hidden)
        window.show();
    controller.applicationDidFinishLaunching(true);
    // Launching may have opened windows of its own, so each top-level widget is hidden, not just
    // the main window. The account assistant is considered only for a visible start.
    if (hidden) {
        for (QWidget* shown : QApplication::topLevelWidgets())
            shown->hide();
    } else if (AccountAssistant::wantedAtStart(HostLoader::defaultLoader(), PDDefaultsHandler::mainHandler())) {
        AccountAssistantWindow::open(&window);
    }
    // Comes after the hiding above, so a compose window asked for on the command line stays
    // visible even in a hidden start. A non-empty answer is the reason for a refusal.
    if (request->kind == WindowRequest::Kind::Compose) {
        std::string refused = listener.composeMessage(request->compose);
        if (!refused.empty())
            ErrorHandler::mainHandler().presentWarning(refused);
    }
    int status = app.exec();
    // A start from now on waits for the name rather than handing its request to us.
    instance.release();
    // These handlers refer to the controller and the window, which are destroyed when run returns,
    // while the listener is a shared default object. The same holds for the window's controller
    // and the presenter's parent below.
    listener.setScheduler(nullptr);
    listener.setRetriever(nullptr);
    listener.setActivator(nullptr);
    window.setController(nullptr);
    Urlifier::setMailtoHandler(nullptr);
    ErrorHandler::mainHandler().setPresenter(nullptr);
    return status;
}

} // namespace QtApplication
