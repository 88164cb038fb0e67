/*
 * Keeps a list of mail accounts with one optional selected row, and edits an account through a
 * separate panel of plain field values. Nothing typed reaches an account until addHost has checked
 * the fields; it then copies them into the HostObject that changeHost remembered, or into a new
 * one. addHost and deleteHost finish in the same order: selection back to the first row, save,
 * notification, then the window's change handler, so that whoever reacts finds the list already
 * settled.
 */
#include "ui/HostController.h"

#include "protocols/ProtocolTranslator.h"

#include "foundation/ErrorHandler.h"
#include "foundation/PDFormat.h"
#include "foundation/PDLocalizedString.h"
#include "foundation/PDLog.h"
#include "storage/Mailbox.h"

#include <algorithm>
#include <charconv>

namespace {

constexpr const char* ClassName = "HostController";
// Compared by exact spelling to decide whether APOP applies, and also the protocol a blank panel
// starts with.
constexpr const char* APOPProtocol = "POP3";

void warn(const std::string& text)
{
    ErrorHandler::mainHandler().presentWarning(text);
}

bool offers(const std::string& protocol, PDConnectionSecurity security)
{
    auto offered = HostController::securities(protocol);
    return std::find(offered.begin(), offered.end(), security) != offered.end();
}

// The port field: 0 when empty, nothing when it is not a port number.
std::optional<int32_t> portFromField(const std::string& text)
{
    // Surrounding blanks and tabs are ignored: " 995 " gives 995, while a field of blanks counts
    // as empty and gives 0.
    size_t start = text.find_first_not_of(" \t");
    if (start == std::string::npos)
        return 0;
    size_t end = text.find_last_not_of(" \t") + 1;
    int32_t port = 0;
    auto [last, ec] = std::from_chars(text.data() + start, text.data() + end, port);
    // from_chars stops at the first character that is no digit, so "110x" fails because last falls
    // short of the end. "70000" parses but is out of range, and a number too big for int32_t sets
    // ec. A typed "0" is refused too, which leaves 0 free to mean an empty field.
    if (ec != std::errc() || last != text.data() + end || port < 1 || port > 65535)
        return std::nullopt;
    return port;
}

} // namespace

std::vector<std::string> HostController::standardProtocols()
{
    std::vector<std::string> protocols;
    for (const auto& translator : ProtocolTranslator::translators())
        protocols.push_back(translator.protocol);
    return protocols;
}

HostController::HostController(HostLoader& loader, std::vector<std::string> protocols,
                               PDNotificationCenter& center)
    : hostLoader_(loader), protocols_(std::move(protocols)), center_(center)
{
    clear();
}

void HostController::setHostList(HostList hosts)
{
    hostList_ = std::move(hosts);
    // Null entries are dropped here because rowTitles dereferences each host without a check.
    hostList_.erase(std::remove(hostList_.begin(), hostList_.end(), nullptr), hostList_.end());
    reloadAndSelectFirst();
    notifyChanged();
}

std::string HostController::displayText(const HostObject& host)
{
    return host.username() + "@" + host.host();
}

std::vector<std::string> HostController::rowTitles() const
{
    std::vector<std::string> titles;
    titles.reserve(hostList_.size());
    for (const HostObjectPtr& host : hostList_)
        titles.push_back(displayText(*host));
    return titles;
}

void HostController::selectRow(std::optional<size_t> row)
{
    // Tests for a value before comparing, so an empty row and one past the end both end as no
    // selection.
    selectedRow_ = row && *row < hostList_.size() ? row : std::nullopt;
    notifyChanged();
}

HostObjectPtr HostController::selectedHost() const
{
    // The row is checked against the list again, so callers can rely on a null result instead of
    // an invalid index.
    if (!selectedRow_ || *selectedRow_ >= hostList_.size())
        return nullptr;
    return hostList_[*selectedRow_];
}

bool HostController::enabledSwitchAvailable() const
{
    return selectedHost() != nullptr;
}

bool HostController::enabledSwitchOn() const
{
    HostObjectPtr host = selectedHost();
    return host && host->enabled();
}

void HostController::toggleState(bool on)
{
    if (HostObjectPtr host = selectedHost()) {
        host->setEnabled(on);
        // The host object is shared with the list, so saving the list writes the new state.
        save();
    }
    notifyChanged();
}

void HostController::clear()
{
    // The default panel brings back TLS and an empty port. panelOpen_ is not touched and no
    // handler is called: startAdding, cancel and addHost set the flag and notify themselves.
    panel_ = Panel{};
    panel_.protocol = APOPProtocol;
    panel_.apopAvailable = true;
    changing_ = false;
    hostObject_.reset();
}

void HostController::getPort(const std::string& protocol)
{
    panel_.protocol = protocol;
    panel_.apopAvailable = protocol == APOPProtocol;
    if (!panel_.apopAvailable)
        panel_.useAPOP = false;
    // A security the new protocol also offers is kept. Otherwise the panel falls to None: TLS
    // chosen under one protocol does not survive a switch to one that has no TLS port.
    if (!offers(protocol, panel_.security))
        panel_.security = PDConnectionSecurity::None;
}

std::vector<PDConnectionSecurity> HostController::securities(const std::string& protocol)
{
    // A standard TLS port of 0 is read as "this protocol has no TLS". The first item returned is
    // the top of the menu.
    if (HostObject::standardPort(protocol, PDConnectionSecurity::TLS) == 0)
        return {PDConnectionSecurity::STARTTLS, PDConnectionSecurity::None};
    return {PDConnectionSecurity::TLS, PDConnectionSecurity::STARTTLS, PDConnectionSecurity::None};
}

void HostController::setSecurity(PDConnectionSecurity security)
{
    panel_.security = security;
}

std::string HostController::standardPortText() const
{
    int32_t port = HostObject::standardPort(panel_.protocol, panel_.security);
    return port ? std::to_string(port) : std::string();
}

void HostController::startAdding()
{
    clear();
    panelOpen_ = true;
    notifyChanged();
}

bool HostController::changeHost()
{
    HostObjectPtr host = selectedHost();
    if (!host)
        return false;
    std::string protocol = host->protocol();
    // Tested before the panel is touched, so a refusal leaves whatever the panel held.
    if (std::find(protocols_.begin(), protocols_.end(), protocol) == protocols_.end()) {
        warn(PDLocalizedString("Could not determine the protocol of the selected host.", ""));
        return false;
    }
    changing_ = true;
    // Remembers the object and not its row, so addHost still finds it if the selection moves while
    // the panel is open.
    hostObject_ = host;
    panel_.protocol = protocol;
    panel_.host = host->host();
    panel_.username = host->username();
    panel_.password = host->password();
    panel_.deleteAfterReceipt = host->deleteAfterReceipt();
    panel_.retrieveAll = host->retrieveAll();
    panel_.apopAvailable = protocol == APOPProtocol;
    panel_.useAPOP = panel_.apopAvailable && host->usesAPOP();
    // A record from before the choice may imply TLS where the protocol has none.
    panel_.security = offers(protocol, host->security()) ? host->security() : PDConnectionSecurity::None;
    // A stored 0 means the standard port and is shown as an empty field, which portFromField turns
    // back into 0.
    panel_.port = host->userPort() ? std::to_string(host->userPort()) : std::string();
    panelOpen_ = true;
    notifyChanged();
    return true;
}

// Refusals come first and return with the panel still open; the missing password and unencrypted
// connection merely warn, and the account is stored all the same. Returns true once the list has
// changed, even if saving then fails.
bool HostController::addHost()
{
    if (panel_.host.empty()) {
        warn(PDLocalizedString("You must enter a host.", ""));
        return false;
    }
    if (panel_.username.empty()) {
        warn(PDLocalizedString("You must enter a username.", ""));
        return false;
    }
    // Checked before anything is stored, so that a refused field changes nothing.
    for (const std::string& refused : {HostObject::lineBreakError("user name", panel_.username),
                                       HostObject::lineBreakError("password", panel_.password)}) {
        // An empty string from lineBreakError means the field is acceptable.
        if (!refused.empty()) {
            warn(refused);
            return false;
        }
    }
    std::optional<int32_t> port = portFromField(panel_.port);
    if (!port) {
        warn(PDLocalizedString("The port must be a number from 1 to 65535, or empty for the standard port.", ""));
        return false;
    }
    if (std::find(protocols_.begin(), protocols_.end(), panel_.protocol) == protocols_.end()) {
        warn(PDFormat(PDLocalizedString("%@ accounts cannot be used yet: no translator for %@ is built.", ""),
                      panel_.protocol, panel_.protocol));
        return false;
    }
    // setSecurity stores its argument unchecked, so the pair of protocol and security is tested
    // here.
    if (!offers(panel_.protocol, panel_.security)) {
        warn(PDFormat(PDLocalizedString("%@ cannot use %@.", ""), panel_.protocol, PDSecurity::name(panel_.security)));
        return false;
    }
    if (panel_.password.empty())
        warn(PDLocalizedString("You have not entered a password for this host and username.", ""));
    if (panel_.security == PDConnectionSecurity::None && !PDSecurity::isThisMachine(panel_.host))
        warn(PDFormat(PDLocalizedString("The password will not be sent to %@ over an unencrypted connection, so "
                                        "mail cannot be fetched from this host until you choose TLS or STARTTLS.",
                                        ""),
                      panel_.host));

    panelOpen_ = false;
    HostObjectPtr target;
    bool append = !changing_;
    if (changing_) {
        // The list may have been replaced, or the host deleted, while the panel was open. Writing
        // to an object outside the list would lose the edit.
        if (hostObject_ && std::find(hostList_.begin(), hostList_.end(), hostObject_) != hostList_.end()) {
            target = hostObject_;
        } else {
            // The edited host has gone: keep what was typed as a new host.
            PD_LOG_ERROR(ClassName, "Undetermined host");
            append = true;
        }
    }
    if (!target)
        target = std::make_shared<HostObject>();

    // The whole password is kept: a shortened one could never log in.
    target->setUsername(panel_.username);
    target->setHost(panel_.host);
    target->setPassword(panel_.password);
    target->setProtocol(panel_.protocol);
    target->setDeleteAfterReceipt(panel_.deleteAfterReceipt);
    target->setRetrieveAll(panel_.retrieveAll);
    // The protocol is tested again because callers can write to the panel directly, leaving
    // useAPOP set for another protocol.
    target->setUsesAPOP(panel_.protocol == APOPProtocol && panel_.useAPOP);
    target->setSecurity(panel_.security);
    // An empty field arrives as 0, the mark for the standard port.
    target->setUserPort(*port);

    if (append)
        hostList_.push_back(target);
    // Comes after the setters, which read panel_. It also lets go of hostObject_; target keeps the
    // account alive.
    clear();
    reloadAndSelectFirst();
    save();
    // Posted for a changed host as well as a new one, since MailboxController rescans its tree on
    // this name and must pick up either.
    center_.postNotificationName(PDMailboxCreated, this);
    notifyChanged();
    return true;
}

void HostController::cancel()
{
    panelOpen_ = false;
    clear();
    notifyChanged();
}

bool HostController::deleteHost()
{
    if (hostList_.empty()) {
        warn(PDLocalizedString("There must be a host defined.", ""));
        return false;
    }
    if (!selectedHost()) {
        warn(PDLocalizedString("You must first select a host.", ""));
        return false;
    }
    // selectedHost returned an object, so selectedRow_ holds an index within the list. A panel
    // still open on this host keeps its own reference, and addHost would then append it as new.
    hostList_.erase(hostList_.begin() + static_cast<std::ptrdiff_t>(*selectedRow_));
    reloadAndSelectFirst();
    save();
    center_.postNotificationName(PDMailboxDeleted, this);
    notifyChanged();
    return true;
}

void HostController::reloadAndSelectFirst()
{
    // With an empty list there is no row 0, so the selection must be empty.
    selectedRow_ = hostList_.empty() ? std::nullopt : std::optional<size_t>(0);
}

bool HostController::save()
{
    // A failure is shown by the loader; the list in memory keeps the change.
    return hostLoader_.saveHosts(hostList_);
}

void HostController::notifyChanged()
{
    if (changed_)
        changed_();
}
