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
#include <strings.h>

namespace {

constexpr const char* ClassName = "HeaderDetail";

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
    loadedKeys.reset();
}

bool HeaderDetail::isKeyDisabled(const std::string& key, const std::map<std::string, std::string>& disabled)
{
    return std::any_of(disabled.begin(), disabled.end(),
                       [&](const auto& entry) { return ::strcasecmp(entry.second.c_str(), key.c_str()) == 0; });
}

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
    if (text.empty())
        return;

    auto& defaults = PDDefaultsHandler::mainHandler();
    PDTextAttributes attributes;
    if (auto font = defaults.defaultFont(PDDefaults::HeaderFont))
        attributes.font = PDFont{font->name, font->size};
    attributes.foregroundColor = colorOf(defaults.defaultBOOL(PDDefaults::HeaderDetailColorized)
                                             ? defaults.defaultColor(PDDefaults::HeaderDetailTitleColor)
                                             : defaults.defaultColor(PDDefaults::MessageForegroundColor));

    size_t start;
    if (defaults.defaultBOOL(PDDefaults::HeaderDetailPlaceHeaderAbove)) {
        start = 0;
        representation.insert(0, text, attributes);
    } else {
        const std::string& body = representation.string();
        representation.append(!body.empty() && body.back() == '\n' ? "\n" : "\n\n");
        start = representation.length();
        representation.append(text, attributes);
    }
    bool bold = defaults.defaultBOOL(PDDefaults::HeaderDetailBold);
    bool underline = defaults.defaultBOOL(PDDefaults::HeaderDetailUnderlined);
    if (!bold && !underline)
        return;
    const std::string& all = representation.string();
    size_t end = start + text.size();
    for (const auto& key : shownKeys) {
        for (size_t at = all.find(key, start); at != std::string::npos && at + key.size() <= end;
             at = all.find(key, at + key.size())) {
            representation.updateAttributes({at, key.size()}, [&](PDTextAttributes& a) {
                a.bold = a.bold || bold;
                a.underline = a.underline || underline;
            });
        }
    }
}
