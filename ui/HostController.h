// The host manager's logic, toolkit-free: the list of accounts with its selection and
// enable switch, and the add/change panel with its fields. Every change to the list is
// saved through the HostLoader at once and announced with "PDMailboxCreated" or
// "PDMailboxDeleted" so that the mailbox directory rebuilds its sources.
//
// Problems the user can fix (an empty host, a line break in a password, a port out of
// range) go to the error handler as warnings and keep the panel open with nothing changed.
#pragma once

#include "foundation/PDConnectionSecurity.h"
#include "foundation/PDNotification.h"
#include "protocols/HostLoader.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class HostController {
public:
    // What the add/change panel shows.
    struct Panel {
        std::string host;
        std::string username;
        std::string password;
        std::string protocol; // the title of the selected protocol menu item
        PDConnectionSecurity security = PDConnectionSecurity::TLS;
        std::string port; // empty: the standard port of the protocol and security
        bool deleteAfterReceipt = false;
        bool retrieveAll = false;
        bool useAPOP = false;
        bool apopAvailable = true; // the APOP switch can be used (POP3 only)
    };

    // The protocols of the registered translators, in the registry's order: an account can
    // only be of a protocol that is built.
    static std::vector<std::string> standardProtocols();

    // protocols: the titles of the protocol menu, in menu order.
    explicit HostController(HostLoader& loader,
                            std::vector<std::string> protocols = standardProtocols(),
                            PDNotificationCenter& center = PDNotificationCenter::defaultCenter());
    HostController(const HostController&) = delete;
    HostController& operator=(const HostController&) = delete;

    // Called after every change of what the window shows.
    void setChangeHandler(std::function<void()> handler) { changed_ = std::move(handler); }

    // Takes the list and selects its first row.
    void setHostList(HostList hosts);
    const HostList& hostList() const { return hostList_; }

    // The browser: one row per host.
    std::vector<std::string> rowTitles() const;
    static std::string displayText(const HostObject& host);
    std::optional<size_t> selectedRow() const { return selectedRow_; }
    // Out-of-range rows select nothing.
    void selectRow(std::optional<size_t> row);
    HostObjectPtr selectedHost() const;

    // The enable switch: usable and on only with a selected host that is enabled.
    bool enabledSwitchAvailable() const;
    bool enabledSwitchOn() const;
    // The switch was clicked: the selected host takes its state and the list is saved.
    void toggleState(bool on);

    // The panel.
    const std::vector<std::string>& protocols() const { return protocols_; }
    bool panelOpen() const { return panelOpen_; }
    bool changing() const { return changing_; }
    Panel& panel() { return panel_; }
    const Panel& panel() const { return panel_; }
    // Clears the panel and opens it for a new host.
    void startAdding();
    // Fills the panel from the selected host and opens it; false when nothing is selected
    // or the host's protocol is not in the menu (reported; the host is left unchanged).
    bool changeHost();
    // The panel's accept button; false (reported) when the fields cannot be taken, and the
    // panel stays open.
    bool addHost();
    // Closes the panel without changes.
    void cancel();
    void clear();
    // The protocol menu: the APOP switch is usable only for "POP3", and a security the
    // protocol cannot use gives way to None.
    void getPort(const std::string& protocol);
    // The security menu's items for a protocol, in menu order: POP2 has no TLS.
    static std::vector<PDConnectionSecurity> securities(const std::string& protocol);
    void setSecurity(PDConnectionSecurity security);
    // What an empty port field stands for: the standard port of the panel's protocol and
    // security; empty when there is none.
    std::string standardPortText() const;

    // Deletes the selected host; reported when there is nothing to delete.
    bool deleteHost();

private:
    void reloadAndSelectFirst();
    bool save();
    void notifyChanged();

    HostLoader& hostLoader_;
    std::vector<std::string> protocols_;
    PDNotificationCenter& center_;
    std::function<void()> changed_;

    HostList hostList_;
    std::optional<size_t> selectedRow_;

    Panel panel_;
    bool panelOpen_ = false;
    bool changing_ = false;
    HostObjectPtr hostObject_; // the host being changed
};
