// The address book window's logic, toolkit-free: a browser of three columns (the three
// sources, their entries, a group's members), a text field, and the buttons that add and
// remove personal addresses and groups and put selected entries into the To or Cc field
// of the compose window the user is working in.
//
// The personal dictionary holds groups and single addresses; in the book the single ones
// are kept together as the group "Private Users". Every change is saved at once.
#pragma once

#include "ui/PDAddressBook.h"

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

class AddressBookController {
public:
    enum class Root { PersonalAddresses, SystemGroups, SystemUsers };

    // The compose window that takes addresses (Part of the composer: addToTo, addToCc).
    struct Destination {
        std::function<void(const std::string&)> addToTo;
        std::function<void(const std::string&)> addToCc;
    };
    // Answers the compose window of the main window, else of the key window; none when
    // neither is one.
    using DestinationFinder = std::function<std::optional<Destination>()>;

    struct PersonalEntry {
        bool group = false;
        std::vector<std::string> members; // a group's addresses
        bool operator==(const PersonalEntry&) const = default;
    };
    using PersonalDictionary = std::map<std::string, PersonalEntry>;

    struct Buttons {
        bool add = false;
        bool remove = false;
        bool addGroup = false;
        bool to = false;
        bool cc = false;
    };

    // The shared controller, on the shared book.
    static AddressBookController& defaultController();
    // The browser's first column, localized, in Root order.
    static std::vector<std::string> rootTitles();
    // The window width divided by the column width (AddressBookBrowserWidth), plus one.
    static int maximumVisibleColumns(int windowWidth, long browserWidth);

    explicit AddressBookController(PDAddressBook& book);
    AddressBookController(const AddressBookController&) = delete;
    AddressBookController& operator=(const AddressBookController&) = delete;

    // Called after every change of what the window shows.
    void setChangeHandler(std::function<void()> handler) { changed_ = std::move(handler); }
    void setDestinationFinder(DestinationFinder finder) { findDestination_ = std::move(finder); }
    void setBeeper(std::function<void()> beep) { beep_ = std::move(beep); }
    // Shows a problem the user can fix; the default is an alert through the error handler.
    void setAlert(std::function<void(const std::string&)> alert) { alert_ = std::move(alert); }

    // Refreshes the buttons and announces the change (the window comes to the front).
    void display();

    // The browser. Column 0 lists the roots, column 1 the entries of the one selected
    // root, column 2 the members of the one selected group.
    std::vector<std::string> columnTitles(size_t column) const;
    bool isLeaf(size_t column, const std::string& title) const;
    // How many columns have something to show.
    size_t columnCount() const;
    // The titles now selected in column; deeper columns lose their selection.
    void browserClicked(size_t column, std::vector<std::string> titles);
    void browserDoubleClicked() {}
    const std::vector<std::string>& selectedTitles(size_t column) const;
    // The deepest column with a selection.
    std::optional<size_t> selectedColumn() const;
    std::optional<Root> selectedRoot() const;

    const std::string& text() const { return text_; }
    void controlTextDidChange(std::string text);
    void windowDidBecomeKey() { refreshButtons(); }
    const Buttons& buttons() const { return buttons_; }

    // The actions; false when nothing changed.
    bool add();
    bool remove();
    bool addGroup();
    bool to();
    bool cc();
    bool performTo() { return to(); }

    const PersonalDictionary& personalAddresses() const { return personal_; }
    // Saves the personal dictionary to the book and its file; false (shown) on failure.
    bool archivePersonalAddresses();

private:
    void loadPersonalAddresses();
    void refreshButtons();
    void changed();
    void alert(const std::string& message);
    bool handOver(bool toField);
    // The personal group selected in column 1, when exactly one is.
    const std::string* selectedPersonalGroup() const;

    PDAddressBook& book_;
    PersonalDictionary personal_;
    std::vector<std::vector<std::string>> selection_;
    std::string text_;
    Buttons buttons_;
    std::function<void()> changed_;
    DestinationFinder findDestination_;
    std::function<void()> beep_;
    std::function<void(const std::string&)> alert_;
};
