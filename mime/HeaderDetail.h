// The display filter that puts the message's header fields into the shown text, above or
// below the body, without the fields the user hides, with styled field names.
//
// The viewer may set "PDIncludeHeader" = "NO" (no header block) or "PDDisplayFullHeader"
// = "YES" (hide nothing) in the message's user info.
#pragma once

#include "mime/Filter.h"

#include <map>
#include <string>

inline constexpr const char* PDIncludeHeader = "PDIncludeHeader";
inline constexpr const char* PDDisplayFullHeader = "PDDisplayFullHeader";

class HeaderDetail : public Filter {
public:
    // Runs after MIME decoding, which replaces the representation, and before the
    // link finder at 15000.
    static constexpr int32_t Priority = 10000;

    HeaderDetail();

    // The hidden field keys ("Received:"), from the saved list or the shipped one.
    static std::map<std::string, std::string> disabledHeaderKeys();
    static void setDisabledHeaderKeys(const std::map<std::string, std::string>& keys);
    // Writes the hidden keys to "HeaderDetail.directives" in the application resource
    // directory; false (with the reason in *error) when that failed.
    static bool saveDisabledHeaderKeys(std::string* error = nullptr);
    // Forgets the loaded list so the next use reads the files again.
    static void reloadDisabledHeaderKeys();
    static bool isKeyDisabled(const std::string& key, const std::map<std::string, std::string>& disabled);

    void filterIncomingUsingMessage(const MessagePtr& message, PDRichText& representation) override;
    std::string className() const override { return "HeaderDetail"; }
};
