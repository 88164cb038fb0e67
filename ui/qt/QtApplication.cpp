#include "ui/qt/QtApplication.h"

#include "app/Application.h"
#include "foundation/PDRunLoop.h"
#include "ui/qt/MainWindow.h"
#include "ui/qt/QtRunLoopBridge.h"

#include <QApplication>
#include <QMessageBox>

namespace {

// The controller's view of the windows.
class QtControllerWindows : public ControllerWindows {
public:
    explicit QtControllerWindows(MainWindow& window) : window_(window) {}

    void beep() override { QApplication::beep(); }
    void showUnreadCount(unsigned count) override { window_.showUnreadCount(count); }
    void terminate() override { window_.close(); }

private:
    MainWindow& window_;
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
    Application::startDefaults([&window](const std::string& text) {
        QMessageBox::warning(&window, QObject::tr("Warning"), QString::fromStdString(text));
    });
    QtControllerWindows windows(window);
    Controller controller(windows, Application::services());
    controller.applicationWillFinishLaunching();
    window.setController(&controller);
    window.show();
    controller.applicationDidFinishLaunching(true);
    int status = app.exec();
    window.setController(nullptr);
    return status;
}

} // namespace QtApplication
