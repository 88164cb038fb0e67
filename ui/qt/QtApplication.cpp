#include "ui/qt/QtApplication.h"

#include "app/Application.h"
#include "foundation/ErrorHandler.h"
#include "foundation/PDRunLoop.h"
#include "mime/Urlifier.h"
#include "ui/qt/AddressBookWindow.h"
#include "ui/qt/ComposerWindow.h"
#include "ui/qt/HostManagerWindow.h"
#include "ui/qt/MailboxWindow.h"
#include "ui/qt/MainWindow.h"
#include "ui/qt/PreferencesWindow.h"
#include "ui/qt/QtAlertPresenter.h"
#include "ui/qt/QtRunLoopBridge.h"
#include "ui/qt/RepositoryViewerWindow.h"

#include <QApplication>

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
        try {
            mailboxes_ = std::make_unique<MailboxWindow>(MailboxController::defaultController());
        } catch (const std::exception& e) {
            ErrorHandler::mainHandler().presentWarning(e.what());
            return false;
        }
        return true;
    }

    MainWindow& window_;
    std::unique_ptr<HostManagerWindow> hosts_;
    std::unique_ptr<AddressBookWindow> addressBook_;
    std::unique_ptr<PreferencesWindow> preferences_;
    std::unique_ptr<MailboxWindow> mailboxes_;
};

} // namespace

namespace QtApplication {

int run(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName("Pellwin");
    QApplication::setApplicationVersion(PELLWIN_VERSION_STRING);
    QtRunLoopBridge bridge(PDRunLoop::mainRunLoop());

    MainWindow window;
    RepositoryViewerWindow::install();
    Composer::setViewFactory(&ComposerWindow::makeView);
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
    ErrorHandler::mainHandler().setPresenter(std::make_shared<QtAlertPresenter>(&window));
    Application::startDefaults([](const std::string& text) { ErrorHandler::mainHandler().presentWarning(text); });
    QtControllerWindows windows(window);
    Controller controller(windows, Application::services());
    controller.applicationWillFinishLaunching();
    window.setController(&controller);
    try {
        window.showMailboxes(MailboxController::defaultController(false));
    } catch (const std::exception& e) {
        ErrorHandler::mainHandler().presentWarning(e.what());
    }
    window.show();
    controller.applicationDidFinishLaunching(true);
    int status = app.exec();
    window.setController(nullptr);
    Urlifier::setMailtoHandler(nullptr);
    ErrorHandler::mainHandler().setPresenter(nullptr);
    return status;
}

} // namespace QtApplication
