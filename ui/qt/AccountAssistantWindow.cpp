/*
 * Drives the account assistant from a dialog: the buttons pass the typed values to the assistant
 * object, which decides the step, and showState() then redraws pages and buttons from that step.
 * Slow work goes through runJob(), which runs it on a worker and queues the answer back to the
 * main thread. Two things shared by the methods guard against late answers: a generation number
 * raised by each new job, by going back and by cancelling, and a channel that forgets the window
 * when it is destroyed.
 */
#include "ui/qt/AccountAssistantWindow.h"

#include "foundation/PDDefaultsHandler.h"
#include "foundation/PDThread.h"
#include "protocols/HostLoader.h"

#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMetaObject>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <mutex>
#include <stop_token>

namespace {

// These are indexes into pages_, so they must follow the order in which the constructor adds the
// pages.
enum Page { IdentityPage, SearchingPage, ReviewPage };

QString qt(const std::string& text)
{
    return QString::fromStdString(text);
}

// Trims surrounding blanks, which pasted addresses and host names often carry. The password is
// deliberately not read through here.
std::string std8(const QLineEdit* field)
{
    return field->text().trimmed().toStdString();
}

// Each item carries its enum value as data, so reading and selecting depend neither on the label
// nor on the item's position.
QComboBox* securityMenu(QWidget* parent)
{
    auto* menu = new QComboBox(parent);
    for (auto security : {PDConnectionSecurity::TLS, PDConnectionSecurity::STARTTLS, PDConnectionSecurity::None})
        menu->addItem(qt(PDSecurity::name(security)), static_cast<int>(security));
    return menu;
}

PDConnectionSecurity securityOf(const QComboBox* menu)
{
    return static_cast<PDConnectionSecurity>(menu->currentData().toInt());
}

void selectSecurity(QComboBox* menu, PDConnectionSecurity security)
{
    menu->setCurrentIndex(menu->findData(static_cast<int>(security)));
}

} // namespace

// Where a worker hands its answer: the window while it exists. The lock keeps the window
// from going while an answer is being queued to it.
struct AccountAssistantWindow::Channel {
    std::mutex lock;
    // Set in the constructor before any worker can exist, then cleared under the lock by the
    // destructor. Workers must hold the lock while they use it.
    AccountAssistantWindow* window = nullptr;
};

AccountAssistantWindow::AccountAssistantWindow(HostLoader& loader, PDDefaultsHandler& handler,
                                               AccountAssistant::Discoverer discoverer,
                                               AccountAssistant::LoginTester tester, QWidget* parent)
    : QDialog(parent), assistant_(loader, handler, std::move(discoverer), std::move(tester)),
      channel_(std::make_shared<Channel>()), stop_(std::make_shared<std::atomic<bool>>(false))
{
    channel_->window = this;
    setWindowTitle(tr("Add Account"));
    pages_ = new QStackedWidget(this);

    auto* identity = new QWidget(pages_);
    auto* identityForm = new QFormLayout(identity);
    auto* intro = new QLabel(tr("Enter your name, your mail address and its password. Pellwin looks for your "
                                "mail servers itself."),
                             identity);
    intro->setWordWrap(true);
    identityForm->addRow(intro);
    name_ = new QLineEdit(identity);
    name_->setPlaceholderText(tr("Zoë Adams"));
    address_ = new QLineEdit(identity);
    address_->setPlaceholderText(tr("zoe@example.org"));
    password_ = new QLineEdit(identity);
    password_->setEchoMode(QLineEdit::Password);
    identityForm->addRow(tr("Your name:"), name_);
    identityForm->addRow(tr("Mail address:"), address_);
    identityForm->addRow(tr("Password:"), password_);
    pages_->addWidget(identity);

    auto* searching = new QWidget(pages_);
    auto* searchingLayout = new QVBoxLayout(searching);
    searching_ = new QLabel(searching);
    searching_->setWordWrap(true);
    auto* searchingBar = new QProgressBar(searching);
    // A range of 0 to 0 makes Qt show a moving busy bar, as the length of the search is unknown.
    searchingBar->setRange(0, 0);
    searchingLayout->addStretch();
    searchingLayout->addWidget(searching_);
    searchingLayout->addWidget(searchingBar);
    searchingLayout->addStretch();
    pages_->addWidget(searching);

    auto* review = new QWidget(pages_);
    auto* reviewLayout = new QVBoxLayout(review);
    reviewLayout->setContentsMargins(0, 0, 0, 0);
    // Both server groups share this parent so that showState() can disable them in one call while
    // the busy bar beside them stays active.
    serverFields_ = new QWidget(review);
    auto* fieldsLayout = new QVBoxLayout(serverFields_);
    fieldsLayout->setContentsMargins(0, 0, 0, 0);
    auto* incomingBox = new QGroupBox(tr("Incoming mail"), serverFields_);
    auto* incomingForm = new QFormLayout(incomingBox);
    protocol_ = new QComboBox(incomingBox);
    for (const auto& name : AccountAssistant::protocols())
        protocol_->addItem(qt(name));
    inHost_ = new QLineEdit(incomingBox);
    inPort_ = new QLineEdit(incomingBox);
    inSecurity_ = securityMenu(incomingBox);
    inUser_ = new QLineEdit(incomingBox);
    incomingForm->addRow(tr("Protocol:"), protocol_);
    incomingForm->addRow(tr("Server:"), inHost_);
    incomingForm->addRow(tr("Port:"), inPort_);
    incomingForm->addRow(tr("Security:"), inSecurity_);
    incomingForm->addRow(tr("User name:"), inUser_);
    auto* outgoingBox = new QGroupBox(tr("Outgoing mail (SMTP)"), serverFields_);
    auto* outgoingForm = new QFormLayout(outgoingBox);
    outHost_ = new QLineEdit(outgoingBox);
    outPort_ = new QLineEdit(outgoingBox);
    outSecurity_ = securityMenu(outgoingBox);
    outUser_ = new QLineEdit(outgoingBox);
    outUser_->setPlaceholderText(tr("none: no login"));
    outgoingForm->addRow(tr("Server:"), outHost_);
    outgoingForm->addRow(tr("Port:"), outPort_);
    outgoingForm->addRow(tr("Security:"), outSecurity_);
    outgoingForm->addRow(tr("User name:"), outUser_);
    fieldsLayout->addWidget(incomingBox);
    fieldsLayout->addWidget(outgoingBox);
    reviewLayout->addWidget(serverFields_);
    busy_ = new QProgressBar(review);
    busy_->setRange(0, 0);
    busy_->hide();
    reviewLayout->addWidget(busy_);
    pages_->addWidget(review);

    // A child of the dialog and not of a page, so it stays in view whichever page is current.
    // Plain text keeps markup in a message from being interpreted.
    message_ = new QLabel(this);
    message_->setWordWrap(true);
    message_->setTextFormat(Qt::PlainText);
    message_->setTextInteractionFlags(Qt::TextSelectableByMouse);

    auto* buttons = new QHBoxLayout;
    back_ = new QPushButton(tr("< &Back"), this);
    next_ = new QPushButton(tr("&Continue"), this);
    cancel_ = new QPushButton(tr("Cancel"), this);
    next_->setDefault(true);
    buttons->addStretch();
    buttons->addWidget(back_);
    buttons->addWidget(next_);
    buttons->addWidget(cancel_);
    connect(back_, &QPushButton::clicked, this, &AccountAssistantWindow::goBack);
    connect(next_, &QPushButton::clicked, this, &AccountAssistantWindow::next);
    connect(cancel_, &QPushButton::clicked, this, &AccountAssistantWindow::reject);

    // An empty port field stands for the standard port of the protocol and security.
    auto placeholders = [this]() {
        const int incoming = HostObject::standardPort(protocol_->currentText().toStdString(), securityOf(inSecurity_));
        inPort_->setPlaceholderText(incoming > 0 ? QString::number(incoming) : QString());
        const PDConnectionSecurity outgoing = securityOf(outSecurity_);
        outPort_->setPlaceholderText(outgoing == PDConnectionSecurity::TLS        ? QStringLiteral("465")
                                     : outgoing == PDConnectionSecurity::STARTTLS ? QStringLiteral("587")
                                                                                  : QStringLiteral("25"));
    };
    // Connected after the menus were filled, hence the one direct call below for the initial
    // placeholders.
    for (QComboBox* menu : {protocol_, inSecurity_, outSecurity_})
        connect(menu, &QComboBox::currentIndexChanged, this, placeholders);
    placeholders();

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(pages_, 1);
    layout->addWidget(message_);
    layout->addLayout(buttons);
    resize(480, 460);
    name_->setFocus();
    // Must come last, as it touches controls from all the pages and the button row.
    showState();
}

// Raising the flag first lets a running search end early. The lock is then waited for only while a
// worker queues its answer, not during the job itself, which runs without it. An answer already
// queued is discarded by Qt together with the window.
AccountAssistantWindow::~AccountAssistantWindow()
{
    stop_->store(true);
    std::lock_guard guard(channel_->lock);
    channel_->window = nullptr;
}

AccountAssistantWindow* AccountAssistantWindow::open(QWidget* parent)
{
    PDDefaultsHandler& handler = PDDefaultsHandler::mainHandler();
    auto* window = new AccountAssistantWindow(HostLoader::defaultLoader(), handler,
                                              AccountAssistant::defaultDiscoverer(handler),
                                              &AccountAssistant::testLogin, parent);
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->show();
    window->raise();
    window->activateWindow();
    return window;
}

// Treats the first menu of the bar as the Mail menu, creating one if the bar is empty. Returns
// null when the first entry is a plain action without a menu.
QAction* AccountAssistantWindow::addMenuItem(QMainWindow& window)
{
    QList<QAction*> menus = window.menuBar()->actions();
    QMenu* mail = menus.isEmpty() ? window.menuBar()->addMenu(tr("&Mail")) : menus.front()->menu();
    if (!mail)
        return nullptr;
    auto* item = new QAction(tr("Add &Account..."), mail);
    // Left null when there is no Preferences item, in which case insertAction() appends at the
    // end.
    QAction* before = nullptr;
    for (QAction* action : mail->actions())
        if (action->text().startsWith(tr("&Preferences")))
            before = action;
    mail->insertAction(before, item);
    connect(item, &QAction::triggered, &window, [&window]() { open(&window); });
    return item;
}

// The worker holds the channel by shared pointer and does not use the window until it has the
// lock, so it may outlive the window. done runs on the main thread only, which is why the callers'
// callbacks may touch widgets directly.
template <typename Result>
void AccountAssistantWindow::runJob(std::function<Result(std::stop_token)> job, std::function<void(const Result&)> done)
{
    // Raising the number makes answers of earlier jobs stale. If job 3 is running and the user
    // goes back, the number becomes 4 and the answer carrying 3 is dropped.
    const unsigned long generation = ++generation_;
    auto run = [channel = channel_, job = std::move(job), done = std::move(done), generation](std::stop_token stop) {
        Result result = job(stop);
        // Taken after the job, so a slow network call does not block the window's destructor. It
        // is held until the answer is queued, so the window cannot vanish between the check and
        // the call.
        std::lock_guard guard(channel->lock);
        if (!channel->window || stop.stop_requested())
            return;
        AccountAssistantWindow* window = channel->window;
        QMetaObject::invokeMethod(
            window,
            [window, done, result, generation]() {
                // Checked again here on the main thread, because the user may go back or cancel
                // after the answer was queued but before it is delivered.
                if (generation == window->generation_)
                    done(result);
            },
            Qt::QueuedConnection);
    };
    PDThread::startWorker("runJob:", "<AccountAssistantWindow>", std::move(run));
}

// The same button starts the search or the login test depending on the step; in other steps a
// click does nothing.
void AccountAssistantWindow::next()
{
    switch (assistant_.step()) {
    case AccountAssistant::Step::Identity: startSearch(); break;
    case AccountAssistant::Step::Review: startTest(); break;
    default: break;
    }
}

// The raised generation drops the answer even if the search has already finished, while the flag
// merely makes it finish sooner.
void AccountAssistantWindow::goBack()
{
    ++generation_;
    stop_->store(true);
    assistant_.back();
    showState();
}

// Cancel, Escape and the window's close button all arrive here. The job is disowned and the
// assistant cancelled before the base class closes the dialog, which may also schedule its
// deletion.
void AccountAssistantWindow::reject()
{
    ++generation_;
    stop_->store(true);
    assistant_.cancel();
    showState();
    QDialog::reject();
}

void AccountAssistantWindow::startSearch()
{
    auto& identity = assistant_.identity();
    identity.name = std8(name_);
    identity.address = std8(address_);
    // Taken as typed, since blanks at either end can be part of a password.
    identity.password = password_->text().toStdString();
    // On refusal no job is started; redrawing shows the assistant's message.
    if (!assistant_.beginSearch()) {
        showState();
        return;
    }
    // A new flag instead of resetting the old one: a search abandoned by going back may still be
    // running with the old flag, and clearing that would let it carry on.
    stop_ = std::make_shared<std::atomic<bool>>(false);
    // Going back, closing the window and quitting all stop the search between look-ups.
    auto job = [search = assistant_.discoveryJob(), cancel = stop_](std::stop_token stop) {
        // The search polls a single flag, so a stop of the worker is passed on to it. If the stop
        // was already requested, the callback runs at once. The captured pointer keeps the flag
        // alive even when stop_ is replaced.
        std::stop_callback quitting(stop, [&cancel] { cancel->store(true); });
        return search(cancel.get());
    };
    runJob<AccountDiscovery::Result>(job, [this](const AccountDiscovery::Result& result) {
        // The assistant must take the result first, because the fields below are filled from its
        // server settings and not from the result.
        assistant_.takeDiscovery(result);
        const auto& in = assistant_.incoming();
        const auto& out = assistant_.outgoing();
        protocol_->setCurrentText(qt(in.protocol));
        inHost_->setText(qt(in.host));
        inPort_->setText(qt(in.port));
        selectSecurity(inSecurity_, in.security);
        inUser_->setText(qt(in.username));
        outHost_->setText(qt(out.host));
        outPort_->setText(qt(out.port));
        selectSecurity(outSecurity_, out.security);
        outUser_->setText(qt(out.username));
        showState();
    });
    // Draws the waiting state at once. The answer cannot get in ahead of it, since it is queued
    // and delivered only after control returns to the event loop.
    showState();
}

// The values are assigned by position, so their order must match the members of the assistant's
// server types. An empty port is passed on as an empty string; the placeholder is only a hint.
void AccountAssistantWindow::takeFields()
{
    assistant_.incoming() = {protocol_->currentText().toStdString(), std8(inHost_), std8(inPort_),
                             securityOf(inSecurity_), std8(inUser_)};
    assistant_.outgoing() = {std8(outHost_), std8(outPort_), securityOf(outSecurity_), std8(outUser_)};
}

void AccountAssistantWindow::startTest()
{
    // Has to come before beginTest() and loginJob(), which take no arguments and so can know the
    // edits only through the assistant.
    takeFields();
    if (!assistant_.beginTest()) {
        showState();
        return;
    }
    // A login under way is not stopped: it runs to the server's answer or its time limit.
    auto job = [login = assistant_.loginJob()](std::stop_token) { return login(); };
    runJob<std::string>(job, [this](const std::string& failure) {
        // Reached only if the generation still matches, so the result of a cancelled test is not
        // handed to the assistant. True closes the dialog through accept(), bypassing the
        // cancelling in reject(); otherwise the redraw shows what the assistant reports.
        if (assistant_.takeLoginResult(failure)) {
            accept();
            return;
        }
        showState();
    });
    showState();
}

// Derives the controls' state from the assistant's step alone, so it can be called repeatedly and
// must follow every change of step.
void AccountAssistantWindow::showState()
{
    using Step = AccountAssistant::Step;
    const Step step = assistant_.step();
    switch (step) {
    case Step::Identity: pages_->setCurrentIndex(IdentityPage); break;
    case Step::Searching: pages_->setCurrentIndex(SearchingPage); break;
    // Testing stays on the review page, so the servers being tried remain visible.
    default: pages_->setCurrentIndex(ReviewPage); break;
    }
    searching_->setText(qt(assistant_.message()));
    // Blank while searching, as the searching page already shows the same message.
    message_->setText(step == Step::Searching ? QString() : qt(assistant_.message()));
    // Locked during a test, so the fields keep showing the values that are being tried.
    serverFields_->setEnabled(step == Step::Review);
    busy_->setVisible(step == Step::Testing);
    // Back is unavailable during a test, leaving Cancel, which is not disabled here, as the way
    // out.
    back_->setEnabled(step == Step::Review || step == Step::Searching);
    next_->setEnabled(step == Step::Identity || step == Step::Review);
    next_->setText(step == Step::Review || step == Step::Testing ? tr("&Test and Save") : tr("&Continue"));
}
