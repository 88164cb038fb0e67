/*
 * Shows the list of mail hosts and a panel for adding or changing one, with HostController holding
 * the state behind both. User actions go to the controller, and its change handler calls
 * refresh(), which redraws the list and buttons. The panel works by copying: showPanelFields()
 * writes the controller's panel into the widgets, and takePanelFields() reads them back before the
 * controller acts on what was typed. While either drawing method runs, refreshing_ is set so that
 * signals from the widgets being filled are not taken for user input.
 */
#include "ui/qt/HostManagerWindow.h"

#include "ui/qt/ScreenPlacement.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace {

// The controller's strings are UTF-8 in std::string; this and bytes() are the two directions of
// the conversion to the widgets' QString.
QString qt(const std::string& text)
{
    return QString::fromStdString(text);
}

std::string bytes(const QString& text)
{
    return text.toStdString();
}

} // namespace

HostManagerWindow::HostManagerWindow(HostLoader& loader, QWidget* parent)
    : HostManagerWindow(loader, HostController::standardProtocols(), parent)
{
}

HostManagerWindow::HostManagerWindow(HostLoader& loader, std::vector<std::string> protocols, QWidget* parent)
    : QWidget(parent, Qt::Window), controller_(loader, std::move(protocols))
{
    setWindowTitle(tr("Hosts"));

    hostBrowser_ = new QListWidget(this);
    hostBrowser_->setSelectionMode(QAbstractItemView::SingleSelection);
    enabledButton_ = new QCheckBox(tr("Enabled"), this);
    auto* add = new QPushButton(tr("Add..."), this);
    changeButton_ = new QPushButton(tr("Change..."), this);
    removeButton_ = new QPushButton(tr("Delete"), this);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(enabledButton_);
    buttons->addStretch(1);
    buttons->addWidget(add);
    buttons->addWidget(changeButton_);
    buttons->addWidget(removeButton_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(hostBrowser_, 1);
    layout->addLayout(buttons);

    // Qt reports row -1 when nothing is current, which becomes nullopt here. Without the
    // refreshing_ test, clearing the list in refresh() would overwrite the controller's selection.
    connect(hostBrowser_, &QListWidget::currentRowChanged, this, [this](int row) {
        if (!refreshing_)
            controller_.selectRow(row < 0 ? std::nullopt : std::optional<size_t>(static_cast<size_t>(row)));
    });
    connect(hostBrowser_, &QListWidget::itemDoubleClicked, this, [this] { changeHost(); });
    // clicked, unlike toggled, is not emitted by setChecked(), so refresh() can set the box
    // without switching the host's state.
    connect(enabledButton_, &QCheckBox::clicked, this, [this](bool on) { controller_.toggleState(on); });
    connect(add, &QPushButton::clicked, this, &HostManagerWindow::startAdding);
    connect(changeButton_, &QPushButton::clicked, this, &HostManagerWindow::changeHost);
    connect(removeButton_, &QPushButton::clicked, this, &HostManagerWindow::deleteHost);

    // The panel must exist before the first refresh(), which asks hostPanel_ whether it is
    // visible.
    buildPanel();
    controller_.setChangeHandler([this] { refresh(); });
    refresh();
    resize(360, 300);
    ScreenPlacement::placeNew(this);
}

HostManagerWindow::~HostManagerWindow()
{
    // The handler captures this window, so it is removed before the controller and the widgets are
    // torn down.
    controller_.setChangeHandler(nullptr);
}

void HostManagerWindow::buildPanel()
{
    hostPanel_ = new QDialog(this);
    hostPanel_->setWindowTitle(tr("Host"));
    hostPanel_->setModal(true);
    hostField_ = new QLineEdit(hostPanel_);
    usernameField_ = new QLineEdit(hostPanel_);
    passwordField_ = new QLineEdit(hostPanel_);
    passwordField_->setEchoMode(QLineEdit::Password);
    portButton_ = new QComboBox(hostPanel_);
    // The protocols are added before the combo box is connected below, because the first item
    // added becomes current and would otherwise run the protocol handler on a half-built panel.
    for (const std::string& protocol : controller_.protocols())
        portButton_->addItem(qt(protocol));
    securityButton_ = new QComboBox(hostPanel_);
    portField_ = new QLineEdit(hostPanel_);
    deleteButton_ = new QCheckBox(tr("Delete messages from the server after receipt"), hostPanel_);
    retrieveAllSwitch_ = new QCheckBox(tr("Retrieve all messages"), hostPanel_);
    useAPOPSwitch_ = new QCheckBox(tr("Use APOP"), hostPanel_);

    auto* form = new QFormLayout;
    form->addRow(tr("Host:"), hostField_);
    form->addRow(tr("Username:"), usernameField_);
    form->addRow(tr("Password:"), passwordField_);
    form->addRow(tr("Protocol:"), portButton_);
    form->addRow(tr("Security:"), securityButton_);
    form->addRow(tr("Port:"), portField_);
    form->addRow(deleteButton_);
    form->addRow(retrieveAllSwitch_);
    form->addRow(useAPOPSwitch_);

    auto* box = new QDialogButtonBox(hostPanel_);
    acceptButton_ = box->addButton(QDialogButtonBox::Ok);
    QPushButton* cancelButton = box->addButton(QDialogButtonBox::Cancel);
    QPushButton* clearButton = box->addButton(tr("Clear"), QDialogButtonBox::ResetRole);
    auto* layout = new QVBoxLayout(hostPanel_);
    layout->addLayout(form);
    layout->addWidget(box);

    connect(acceptButton_, &QPushButton::clicked, this, &HostManagerWindow::accept);
    connect(cancelButton, &QPushButton::clicked, this, &HostManagerWindow::cancel);
    connect(clearButton, &QPushButton::clicked, this, &HostManagerWindow::clear);
    // Escape or the close box.
    connect(hostPanel_, &QDialog::rejected, this, [this] {
        // Our own cancel() also ends in this signal, after it has told the controller. The
        // panelOpen() test keeps the controller from being told again once it has closed the
        // panel.
        if (controller_.panelOpen())
            controller_.cancel();
    });
    connect(portButton_, &QComboBox::currentTextChanged, this, [this](const QString& protocol) {
        if (refreshing_)
            return;
        // Typed text lives only in the widgets until it is taken. Without this step
        // showPanelFields() would put back the old host, name and password after a change of
        // protocol.
        takePanelFields();
        controller_.getPort(bytes(protocol));
        showPanelFields();
    });
    connect(securityButton_, &QComboBox::currentTextChanged, this, [this](const QString& name) {
        if (refreshing_)
            return;
        takePanelFields();
        if (auto security = PDSecurity::fromName(bytes(name)))
            controller_.setSecurity(*security);
        showPanelFields();
    });
}

void HostManagerWindow::refresh()
{
    refreshing_ = true;
    std::vector<std::string> titles = controller_.rowTitles();
    // The list is rebuilt only when its titles differ, which otherwise keeps the items and the
    // scroll position. With 3 rows and 2 titles the counts already differ, so the loop is skipped;
    // with equal counts it stops at the first mismatch.
    bool same = static_cast<size_t>(hostBrowser_->count()) == titles.size();
    for (size_t i = 0; same && i < titles.size(); ++i)
        same = hostBrowser_->item(static_cast<int>(i))->text() == qt(titles[i]);
    if (!same) {
        hostBrowser_->clear();
        for (const std::string& title : titles)
            hostBrowser_->addItem(qt(title));
    }
    std::optional<size_t> row = controller_.selectedRow();
    hostBrowser_->setCurrentRow(row ? static_cast<int>(*row) : -1);
    enabledButton_->setEnabled(controller_.enabledSwitchAvailable());
    enabledButton_->setChecked(controller_.enabledSwitchOn());
    changeButton_->setEnabled(row.has_value());
    removeButton_->setEnabled(row.has_value());
    // Hides the panel when the controller has closed it by itself.
    if (!controller_.panelOpen() && hostPanel_->isVisible())
        hostPanel_->hide();
    refreshing_ = false;
}

void HostManagerWindow::showPanelFields()
{
    refreshing_ = true;
    const HostController::Panel& panel = controller_.panel();
    hostField_->setText(qt(panel.host));
    usernameField_->setText(qt(panel.username));
    passwordField_->setText(qt(panel.password));
    portButton_->setCurrentIndex(portButton_->findText(qt(panel.protocol)));
    // The choices depend on the protocol, so they are filled again before the current one is
    // selected. findText() gives -1 for a name not in the list, which leaves the box without a
    // selection.
    securityButton_->clear();
    for (PDConnectionSecurity security : HostController::securities(panel.protocol))
        securityButton_->addItem(qt(PDSecurity::name(security)));
    securityButton_->setCurrentIndex(securityButton_->findText(qt(PDSecurity::name(panel.security))));
    portField_->setText(qt(panel.port));
    portField_->setPlaceholderText(qt(controller_.standardPortText()));
    deleteButton_->setChecked(panel.deleteAfterReceipt);
    retrieveAllSwitch_->setChecked(panel.retrieveAll);
    useAPOPSwitch_->setChecked(panel.useAPOP);
    useAPOPSwitch_->setEnabled(panel.apopAvailable);
    refreshing_ = false;
}

void HostManagerWindow::takePanelFields()
{
    HostController::Panel& panel = controller_.panel();
    panel.host = bytes(hostField_->text());
    panel.username = bytes(usernameField_->text());
    panel.password = bytes(passwordField_->text());
    panel.protocol = bytes(portButton_->currentText());
    // An empty or unknown name gives no value, and the panel then keeps the security it had.
    if (auto security = PDSecurity::fromName(bytes(securityButton_->currentText())))
        panel.security = *security;
    panel.port = bytes(portField_->text());
    panel.deleteAfterReceipt = deleteButton_->isChecked();
    panel.retrieveAll = retrieveAllSwitch_->isChecked();
    panel.useAPOP = useAPOPSwitch_->isChecked();
}

void HostManagerWindow::startAdding()
{
    controller_.startAdding();
    showPanelFields();
    // open() returns at once instead of waiting for the user; the outcome arrives later through
    // accept(), cancel() or the rejected signal.
    hostPanel_->open();
    hostField_->setFocus();
}

void HostManagerWindow::changeHost()
{
    // The controller may refuse, and then the panel stays closed; a double click on a row comes
    // through here as well.
    if (!controller_.changeHost())
        return;
    showPanelFields();
    hostPanel_->open();
    hostField_->setFocus();
}

void HostManagerWindow::deleteHost()
{
    controller_.deleteHost();
}

void HostManagerWindow::accept()
{
    takePanelFields();
    // A refused field has been reported; the panel stays open for the correction.
    if (controller_.addHost())
        hostPanel_->accept();
}

void HostManagerWindow::cancel()
{
    // The controller goes first because reject() emits rejected, whose handler would otherwise
    // still find the panel open and cancel from there.
    controller_.cancel();
    hostPanel_->reject();
}

void HostManagerWindow::clear()
{
    controller_.clear();
    // The controller's clear() changes only its own state, so the widgets are filled again from it
    // while the panel stays up.
    showPanelFields();
}
