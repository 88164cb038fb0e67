/*
 * Keeps the browser's state as a path, with one list of selected titles per column, and works out
 * everything else from it. Column titles are computed on demand from that path, the in-memory
 * personal dictionary and the book. A click cuts the path at its column, may copy the choice into
 * the text field, then recomputes the buttons and notifies the window. The actions read the path
 * and the text; those that edit the personal dictionary write it back whole, then refresh and
 * notify in the same way.
 */
#include "ui/AddressBookController.h"

#include "foundation/ErrorHandler.h"
#include "foundation/PDException.h"
#include "foundation/PDLocalizedString.h"
#include "foundation/PDStringExtensions.h"
#include "model/PDAddress.h"
#include "ui/AddressText.h"

#include <algorithm>
#include <set>

namespace {

constexpr long defaultBrowserWidth = 200;

std::string trimmed(const std::string& text)
{
    return PDString::stringWithoutWhitespaceSuffix(PDString::stringWithoutWhitespacePrefix(text));
}

std::vector<std::string> sortedUnique(std::vector<std::string> names)
{
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

std::string joined(const std::vector<std::string>& parts)
{
    std::string result;
    for (const std::string& part : parts)
        result += (result.empty() ? "" : ", ") + part;
    return result;
}

// Lets selectedTitles() return a reference even for a column that has no selection entry.
const std::vector<std::string> noTitles;

} // namespace

AddressBookController& AddressBookController::defaultController()
{
    static AddressBookController controller(PDAddressBook::defaultBook());
    return controller;
}

std::vector<std::string> AddressBookController::rootTitles()
{
    return {PDLocalizedString("Personal Addresses"), PDLocalizedString("System Groups"),
            PDLocalizedString("System Users")};
}

// Widths of zero or less fall back to the default, which also prevents a division by zero. A 650
// wide window with 200 wide columns gives 3 + 1 = 4; a negative window width counts as 0 and gives
// 1.
int AddressBookController::maximumVisibleColumns(int windowWidth, long browserWidth)
{
    if (browserWidth <= 0)
        browserWidth = defaultBrowserWidth;
    return static_cast<int>(std::max(0, windowWidth) / browserWidth) + 1;
}

// The personal dictionary is read from the book here and nowhere else, so later changes made to
// the book directly do not show up. The book is held by reference and must outlive the controller.
AddressBookController::AddressBookController(PDAddressBook& book) : book_(book)
{
    loadPersonalAddresses();
    refreshButtons();
}

void AddressBookController::loadPersonalAddresses()
{
    personal_.clear();
    PDAliasDictionary groups = book_.personalGroups();
    auto singles = groups.find(PDPrivateUsersGroup);
    std::vector<std::string> addresses;
    if (singles != groups.end()) {
        addresses = std::move(singles->second);
        groups.erase(singles);
    }
    // Groups go in before the single addresses, because try_emplace below leaves an existing key
    // alone and so cannot turn a group into a single entry.
    for (auto& [name, members] : groups)
        personal_[name] = PersonalEntry{true, std::move(members)};
    // A single address named like a group stays with the groups' members instead.
    for (const std::string& address : addresses)
        personal_.try_emplace(address, PersonalEntry{});
}

void AddressBookController::display()
{
    refreshButtons();
    changed();
}

// The browser.

std::optional<AddressBookController::Root> AddressBookController::selectedRoot() const
{
    if (selection_.empty() || selection_[0].size() != 1)
        return std::nullopt;
    const std::vector<std::string> roots = rootTitles();
    auto found = std::find(roots.begin(), roots.end(), selection_[0][0]);
    if (found == roots.end())
        return std::nullopt;
    // The position in rootTitles() becomes the enum value, so both must keep the same order. The
    // match is on the localized text, so clicks must pass the titles exactly as column 0 lists
    // them.
    return static_cast<Root>(found - roots.begin());
}

std::vector<std::string> AddressBookController::columnTitles(size_t column) const
{
    if (column == 0)
        return rootTitles();
    std::optional<Root> root = selectedRoot();
    if (!root)
        return {};
    if (column == 1) {
        std::vector<std::string> titles;
        switch (*root) {
        case Root::PersonalAddresses:
            for (const auto& entry : personal_)
                titles.push_back(entry.first);
            break;
        case Root::SystemGroups:
            for (const auto& entry : book_.groups())
                titles.push_back(entry.first);
            break;
        case Root::SystemUsers:
            titles = book_.users();
            break;
        }
        // Sorting comes first because std::unique drops only neighbouring duplicates. The order is
        // by byte value, so "Zoe" comes before "adam".
        return sortedUnique(std::move(titles));
    }
    if (column == 2 && selection_.size() > 1 && selection_[1].size() == 1) {
        const std::string& name = selection_[1][0];
        if (*root == Root::PersonalAddresses) {
            auto entry = personal_.find(name);
            if (entry != personal_.end() && entry->second.group)
                return sortedUnique(entry->second.members);
        } else if (*root == Root::SystemGroups) {
            auto entry = book_.groups().find(name);
            if (entry != book_.groups().end())
                return sortedUnique(entry->second);
        }
    }
    return {};
}

bool AddressBookController::isLeaf(size_t column, const std::string& title) const
{
    if (column == 0)
        return false;
    if (column >= 2)
        return true;
    // Without exactly one selected root the title counts as a leaf, by way of the SystemUsers
    // default.
    switch (selectedRoot().value_or(Root::SystemUsers)) {
    case Root::PersonalAddresses: {
        auto entry = personal_.find(title);
        return entry == personal_.end() || !entry->second.group;
    }
    case Root::SystemGroups:
        return false;
    case Root::SystemUsers:
        return true;
    }
    return true;
}

size_t AddressBookController::columnCount() const
{
    // Column 0 always counts, and counting stops at the first empty column. With a single personal
    // address selected, column 1 has titles and column 2 has none, so the answer is 2.
    size_t count = 1;
    while (count < 3 && !columnTitles(count).empty())
        ++count;
    return count;
}

void AddressBookController::browserClicked(size_t column, std::vector<std::string> titles)
{
    // A column can be clicked only when each column before it already has an entry in the path, so
    // the path never has gaps.
    if (column > selection_.size() || column > 2)
        return;
    // Drops the old choice in this column and all deeper ones. Clicking "team" in column 1 turns
    // {Personal}, {staff}, {ann, bob} into {Personal}, {team}.
    selection_.resize(column);
    selection_.push_back(std::move(titles));
    const std::vector<std::string>& chosen = selection_.back();
    // Several titles are joined with ", ", and a lone leaf is copied as it is. Selecting one group
    // leaves the text alone, so an address already typed can still be added to that group.
    if (column >= 1) {
        if (chosen.size() > 1)
            text_ = joined(chosen);
        else if (chosen.size() == 1 && (column >= 2 || isLeaf(column, chosen[0])))
            text_ = chosen[0];
    }
    refreshButtons();
    changed();
}

const std::vector<std::string>& AddressBookController::selectedTitles(size_t column) const
{
    return column < selection_.size() ? selection_[column] : noTitles;
}

std::optional<size_t> AddressBookController::selectedColumn() const
{
    // Counts down with the index shifted by one because size_t cannot go below zero. Empty lists
    // are skipped: {Personal}, {staff}, {} gives column 1.
    for (size_t column = selection_.size(); column > 0; --column)
        if (!selection_[column - 1].empty())
            return column - 1;
    return std::nullopt;
}

// The pointer refers to the key inside personal_, not to the selection, so it stays valid when the
// selection changes but not once that entry is erased.
const std::string* AddressBookController::selectedPersonalGroup() const
{
    if (selectedRoot() != Root::PersonalAddresses || selection_.size() < 2 || selection_[1].size() != 1)
        return nullptr;
    auto entry = personal_.find(selection_[1][0]);
    return entry != personal_.end() && entry->second.group ? &entry->first : nullptr;
}

void AddressBookController::controlTextDidChange(std::string text)
{
    text_ = std::move(text);
    refreshButtons();
}

void AddressBookController::refreshButtons()
{
    const std::optional<size_t> column = selectedColumn();
    const bool entriesSelected = column && *column >= 1;
    const bool hasText = !trimmed(text_).empty();
    buttons_.add = hasText;
    buttons_.remove = entriesSelected && selectedRoot() == Root::PersonalAddresses;
    buttons_.addGroup = hasText && (!column || *column <= 1);
    // The finder is asked only when entries are selected. The answer is a snapshot, so handOver()
    // asks again before it passes anything on.
    const bool destination = entriesSelected && findDestination_ && findDestination_();
    buttons_.to = destination;
    buttons_.cc = destination;
}

void AddressBookController::changed()
{
    if (changed_)
        changed_();
}

void AddressBookController::alert(const std::string& message)
{
    if (alert_)
        alert_(message);
    else
        ErrorHandler::mainHandler().requestResponse("", "", message, PDLocalizedString("OK"), "", "");
}

// The actions.

bool AddressBookController::add()
{
    // Both parsing calls run before anything is changed, so text that fails to parse leaves the
    // dictionary as it was.
    std::vector<std::string> addresses;
    try {
        // Parsed to check the text; the addresses are kept as typed, names decoded.
        (void)PDAddress::addressesWithString(text_);
        addresses = PDAddress::addressStringsWithString(AddressText::decodedField(text_));
    } catch (const PDException& e) {
        alert(e.reason());
        return false;
    }
    if (addresses.empty())
        return false;
    // A selected personal group receives the addresses, also while some of its members are
    // selected. With any other selection, a system root included, they become single personal
    // addresses.
    if (const std::string* name = selectedPersonalGroup()) {
        std::vector<std::string>& members = personal_[*name].members;
        for (const std::string& address : addresses)
            if (std::find(members.begin(), members.end(), address) == members.end())
                members.push_back(address);
    } else {
        for (const std::string& address : addresses)
            personal_.try_emplace(address, PersonalEntry{});
    }
    archivePersonalAddresses();
    refreshButtons();
    changed();
    return true;
}

bool AddressBookController::remove()
{
    const std::optional<size_t> column = selectedColumn();
    if (selectedRoot() != Root::PersonalAddresses || !column || *column == 0)
        return false;
    // In column 1 whole entries go, a group together with its members. In column 2 only the
    // selected members leave their group, which stays even when empty.
    if (*column == 1) {
        for (const std::string& name : selection_[1])
            personal_.erase(name);
    } else if (const std::string* name = selectedPersonalGroup()) {
        std::vector<std::string>& members = personal_[*name].members;
        const std::set<std::string> gone(selection_[2].begin(), selection_[2].end());
        std::erase_if(members, [&](const std::string& member) { return gone.count(member) != 0; });
    }
    // Must follow the removal, which reads these lists. The parent stays selected: after removing
    // members of "staff" the path is {Personal}, {staff}.
    selection_.resize(*column);
    archivePersonalAddresses();
    refreshButtons();
    changed();
    return true;
}

bool AddressBookController::addGroup()
{
    const std::optional<size_t> column = selectedColumn();
    if (column && *column >= 2) {
        if (beep_)
            beep_();
        return false;
    }
    const std::string name = trimmed(text_);
    if (name.empty())
        return false;
    // The reserved name is refused because loading would take such a group for the list of single
    // addresses.
    if (name.find_first_of(":,\r\n") != std::string::npos || name[0] == '#' || name == PDPrivateUsersGroup) {
        alert(PDFormat("'%@' cannot name a group: a group name holds no colon, comma or line "
                       "break, does not begin with '#' and is not '%@'.",
                       name, PDPrivateUsersGroup));
        return false;
    }
    auto existing = personal_.find(name);
    if (existing != personal_.end() && !existing->second.group) {
        alert(PDFormat("'%@' is already a personal address.", name));
        return false;
    }
    // Naming an existing group saves nothing and returns false, but still selects that group.
    const bool created = existing == personal_.end();
    if (created) {
        personal_[name] = PersonalEntry{true, {}};
        archivePersonalAddresses();
    }
    // The group is selected so that the next addresses go into it.
    selection_ = {{rootTitles()[0]}, {name}};
    refreshButtons();
    changed();
    return created;
}

bool AddressBookController::handOver(bool toField)
{
    const std::optional<size_t> column = selectedColumn();
    if (!column || *column == 0 || !findDestination_)
        return false;
    std::optional<Destination> destination = findDestination_();
    if (!destination)
        return false;
    const auto& add = toField ? destination->addToTo : destination->addToCc;
    if (!add)
        return false;
    // Titles are passed as shown: a group selected in column 1 is handed over by its name, not as
    // its members.
    for (const std::string& title : selection_[*column])
        add(title);
    return true;
}

bool AddressBookController::to()
{
    return handOver(true);
}

bool AddressBookController::cc()
{
    return handOver(false);
}

// The reverse of loadPersonalAddresses(). A single "ann" and a group "staff" holding "bob" become
// "staff" with "bob", plus the reserved group with "ann". Empty groups are kept, while the
// reserved group is left out when there are no single addresses.
bool AddressBookController::archivePersonalAddresses()
{
    PDAliasDictionary groups;
    std::vector<std::string> singles;
    for (const auto& [name, entry] : personal_) {
        if (entry.group)
            groups[name] = entry.members;
        else
            singles.push_back(name);
    }
    if (!singles.empty())
        groups[PDPrivateUsersGroup] = std::move(singles);
    std::string error;
    if (book_.savePersonalGroups(std::move(groups), &error))
        return true;
    alert(PDFormat("The personal addresses could not be saved: %@", error));
    return false;
}
