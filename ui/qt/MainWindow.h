// The main window: the application's menus, the fetch indicator and the progress gauge.
#pragma once

#include "app/Controller.h"
#include "foundation/PDNotification.h"
#include "ui/Composer.h"

#include <QMainWindow>

#include <vector>

class QAction;
class QLabel;
class QProgressBar;

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // Menu actions are forwarded to the controller once it exists.
    void setController(Controller* controller) { controller_ = controller; }

    QAction* retrieveMailAction() const { return retrieveMail_; }
    bool fetchIndicatorShown() const;
    void showUnreadCount(unsigned count);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QAction* addCommand(QMenu* menu, const QString& title, const QKeySequence& keys,
                        void (Controller::*command)());
    // A reply or forward of the current viewer's selected message.
    void addViewerCommand(QMenu* menu, const QString& title, const QKeySequence& keys, void (Composer::*start)());
    void fetchStarted();
    void fetchEnded();
    void gaugeChanged();

    Controller* controller_ = nullptr;
    QAction* retrieveMail_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* unread_ = nullptr;
    QProgressBar* gauge_ = nullptr;
    std::vector<PDObserverToken> observers_;
};
