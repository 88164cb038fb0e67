/*
 * Builds the header block of a shown message: it drops the hidden fields, decodes the encoded
 * words, styles the field names and joins the block to the body. The hidden keys are read once, on
 * first use, and kept for the whole process behind a mutex; setting them changes only that copy
 * until it is saved. Keys are held with their colon, and both the hiding test and the styling
 * search rely on that form.
 */
#include "mime/HeaderDetail.h"

#include "foundation/PDDefaultsHandler.h"
#include "foundation/PDDefaultsTable.h"
#include "foundation/PDFileManagerExtensions.h"
#include "foundation/PDFormat.h"
#include "foundation/PDLocalizedString.h"
#include "foundation/PDLog.h"
#include "foundation/PDPropertyList.h"
#include "foundation/PDRichText.h"
#include "foundation/PDSystem.h"
#include "model/Header.h"
#include "model/MIMECharset.h"

#include <algorithm>
#include <any>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <strings.h>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

constexpr const char* ClassName = "HeaderDetail";

// Guards loadedKeys. An unset value means the files have not been read yet, while an empty map
// means that nothing is hidden. The mutex is not recursive, so code holding it must not call
// disabledHeaderKeys().
std::mutex keysLock;
std::optional<std::map<std::string, std::string>> loadedKeys;

std::string savedPath()
{
    return PDFileManager::resourceDirectory() + "/HeaderDetail.directives";
}

// "Received :  " -> "Received:"; keys without a colon get one.
std::string correctedKey(std::string key)
{
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t'))
        key.pop_back();
    // One colon at most is taken off, so "X::" comes back unchanged. A key of just ":" or blanks
    // ends up empty, and the callers drop it.
    if (!key.empty() && key.back() == ':') {
        key.pop_back();
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t'))
            key.pop_back();
    }
    return key.empty() ? key : key + ":";
}

std::map<std::string, std::string> readKeys(const std::string& path)
{
    std::map<std::string, std::string> keys;
    std::string error;
    auto list = PDPropertyList::readFileIfValid(path, &error);
    if (!list) {
        // A file that is not there gives an empty map without a word; one that is there but cannot
        // be read is logged as well.
        if (PDSystem::fileExists(path))
            PD_LOG_ERROR(ClassName, PDFormat("Unable to read the hidden header fields from %@: %@", path, error));
        return keys;
    }
    if (!list->isDictionary())
        return keys;
    for (const auto& [name, value] : list->dictionaryValue()) {
        if (!value.isString())
            continue;
        if (std::string key = correctedKey(value.string()); !key.empty())
            keys[name] = std::move(key);
    }
    return keys;
}

std::map<std::string, std::string> loadKeys()
{
    // An existing saved list wins even when it is empty or unreadable, so the shipped list does
    // not come back once the user has saved one.
    if (std::string saved = savedPath(); PDSystem::fileExists(saved))
        return readKeys(saved);
    if (auto shipped = PDSystem::pathForResource("HeaderDetail", "directives"))
        return readKeys(*shipped);
    return {};
}

bool userInfoSays(const MessagePtr& message, const char* key, const char* value)
{
    auto it = message->userInfo().find(key);
    if (it == message->userInfo().end())
        return false;
    // An entry may hold either kind of string, and any_cast matches the exact type only. An entry
    // of another type counts as not saying the value.
    if (auto* text = std::any_cast<std::string>(&it->second))
        return *text == value;
    if (auto* text = std::any_cast<const char*>(&it->second))
        return std::string(*text) == value;
    return false;
}

PDColor colorOf(const std::optional<PDDefaultsHandler::Color>& color)
{
    if (!color)
        return PDColor{};
    return PDColor{color->red, color->green, color->blue, color->alpha};
}

} // namespace

HeaderDetail::HeaderDetail()
{
    // A filter starts at priority 0, so its place in the order has to be set here.
    setPriority(Priority);
    PDDefaultsHandler::mainHandler().initWithDefaults({
        {PDDefaults::HeaderDetailColorized, "NO"},
        {PDDefaults::HeaderDetailBold, "YES"},
        {PDDefaults::HeaderDetailUnderlined, "NO"},
        {PDDefaults::HeaderDetailPlaceHeaderAbove, "YES"},
        {PDDefaults::HeaderDetailTitleColor, "0.000000 0.000000 0.000000 1.000000"},
        {PDDefaults::HeaderDetailTextColor, "0.000000 0.000000 0.000000 1.000000"},
    });
}

std::map<std::string, std::string> HeaderDetail::disabledHeaderKeys()
{
    // The files are read with the lock held, so two first callers do not both read them. The
    // caller gets a copy.
    std::lock_guard guard(keysLock);
    if (!loadedKeys)
        loadedKeys = loadKeys();
    return *loadedKeys;
}

void HeaderDetail::setDisabledHeaderKeys(const std::map<std::string, std::string>& keys)
{
    std::map<std::string, std::string> corrected;
    for (const auto& [name, key] : keys) {
        if (std::string fixed = correctedKey(key); !fixed.empty())
            corrected[name] = std::move(fixed);
    }
    std::lock_guard guard(keysLock);
    loadedKeys = std::move(corrected);
}

bool HeaderDetail::saveDisabledHeaderKeys(std::string* error)
{
    PDPlist::Dictionary dictionary;
    // This call takes the lock itself and loads the list if nobody has yet, so saving first of all
    // writes the loaded keys and not an empty list.
    for (const auto& [name, key] : disabledHeaderKeys())
        dictionary[name] = PDPlist(key);
    try {
        PDPropertyList::writeFile(savedPath(), PDPlist(dictionary), 0600);
        return true;
    } catch (const std::exception& e) {
        std::string text = PDFormat(PDLocalizedString("Unable to save header information.\nMake sure the application "
                                                      "resource directory exists: %@",
                                                      ""),
                                    PDFileManager::resourceDirectory());
        PD_LOG_ERROR(ClassName, PDFormat("%@ (%@)", text, e.what()));
        if (error)
            *error = text;
        return false;
    }
}

void HeaderDetail::reloadDisabledHeaderKeys()
{
    std::lock_guard guard(keysLock);
    // Keys that were set but not saved are lost here.
    loadedKeys.reset();
}

bool HeaderDetail::isKeyDisabled(const std::string& key, const std::map<std::string, std::string>& disabled)
{
    // The whole key is compared, colon included and case ignored: "received:" matches "Received:",
    // but "Received" does not.
    return std::any_of(disabled.begin(), disabled.end(),
                       [&](const auto& entry) { return ::strcasecmp(entry.second.c_str(), key.c_str()) == 0; });
}

namespace {

// Where the keys occur in text, as a literal search finds them, merged into ascending,
// disjoint ranges. Keys end with ":", so only the text before each colon is looked at.
using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;

// In "Reply-To: x" with the keys "To:" and "Reply-To:", the colon at 8 gives the ranges 6 to 9 and
// 0 to 9. Sorted and merged they become the single range 0 to 9, so the caller appends no
// character twice.
Ranges occurrences(const std::string& text, const std::set<std::string>& keys)
{
    Ranges found;
    std::unordered_set<std::string_view> colonKeys;
    std::set<std::size_t> lengths;
    for (const std::string& key : keys) {
        if (key.empty())
            continue;
        if (key.back() == ':') {
            // The set holds views into the strings of keys, which must stay unchanged until the
            // search is over.
            colonKeys.insert(key);
            lengths.insert(key.size());
            continue;
        }
        for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + key.size()))
            found.emplace_back(at, at + key.size());
    }
    for (std::size_t colon = text.find(':'); colon != std::string::npos; colon = text.find(':', colon + 1)) {
        for (std::size_t length : lengths) {
            // The lengths ascend, so once one reaches back past the start of the text, the longer
            // ones do too.
            if (length > colon + 1)
                break;
            if (colonKeys.count(std::string_view(text).substr(colon + 1 - length, length)))
                found.emplace_back(colon + 1 - length, colon + 1);
        }
    }
    std::sort(found.begin(), found.end());
    Ranges merged;
    for (const auto& range : found) {
        // Ranges that merely touch are joined as well.
        if (!merged.empty() && range.first <= merged.back().second)
            merged.back().second = std::max(merged.back().second, range.second);
        else
            merged.push_back(range);
    }
    return merged;
}

} // namespace

void HeaderDetail::filterIncomingUsingMessage(const MessagePtr& message, PDRichText& representation)
{
    if (!message || !message->header() || userInfoSays(message, PDIncludeHeader, "NO"))
        return;
    std::map<std::string, std::string> hidden;
    if (!userInfoSays(message, PDDisplayFullHeader, "YES"))
        hidden = disabledHeaderKeys();

    Header::Lines kept;
    // Each key once: a field that comes many times (Received:) is marked in one pass.
    std::set<std::string> shownKeys;
    // A line without a key continues the field above it and shares its fate, so the flag carries
    // over from line to line. Lines before the first key are dropped.
    bool showing = false;
    for (const auto& line : message->header()->header()) {
        if (auto key = Header::keyForString(line)) {
            showing = !isKeyDisabled(*key, hidden);
            if (showing)
                shownKeys.insert(*key);
        }
        if (showing)
            kept.push_back(line);
    }
    // Encoded words are shown as the text they stand for.
    std::string text = decodeHeaderWords(Header::headerWithArray(kept)->descriptionWithNewline(false));
    // With every field hidden the body stays as it is, without stray blank lines.
    if (text.empty())
        return;

    auto& defaults = PDDefaultsHandler::mainHandler();
    PDTextAttributes attributes;
    if (auto font = defaults.defaultFont(PDDefaults::HeaderFont))
        attributes.font = PDFont{font->name, font->size};
    attributes.foregroundColor = colorOf(defaults.defaultBOOL(PDDefaults::HeaderDetailColorized)
                                             ? defaults.defaultColor(PDDefaults::HeaderDetailTitleColor)
                                             : defaults.defaultColor(PDDefaults::MessageForegroundColor));

    // The field names styled while the block is built: one pass over the text, however
    // many fields the header has.
    bool bold = defaults.defaultBOOL(PDDefaults::HeaderDetailBold);
    bool underline = defaults.defaultBOOL(PDDefaults::HeaderDetailUnderlined);
    PDTextAttributes marked = attributes;
    marked.bold = marked.bold || bold;
    marked.underline = marked.underline || underline;
    PDRichText block;
    std::size_t done = 0;
    // With neither style wanted the loop has no ranges, and the append after it adds the text in
    // one run.
    for (const auto& [from, to] : (bold || underline) ? occurrences(text, shownKeys) : Ranges{}) {
        block.append(std::string_view(text).substr(done, from - done), attributes);
        block.append(std::string_view(text).substr(from, to - from), marked);
        done = to;
    }
    block.append(std::string_view(text).substr(done), attributes);

    if (defaults.defaultBOOL(PDDefaults::HeaderDetailPlaceHeaderAbove)) {
        // A blank line between the header block and the text, as below it.
        if (!representation.empty())
            block.append(block.string().back() == '\n' ? "\n" : "\n\n", attributes);
        representation.insert(0, block);
    } else {
        // The separator depends on how the body ends: "Hi\n" takes one more line break and "Hi"
        // takes two, so both leave one blank line before the block.
        const std::string& body = representation.string();
        representation.append(!body.empty() && body.back() == '\n' ? "\n" : "\n\n");
        representation.append(block);
    }
}
