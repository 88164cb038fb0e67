// URL detection: the display filter that turns web, file-transfer, telnet, gopher and
// archie addresses and "mailto:" addresses in the text shown into link buttons.
//
// A button is a URLCell held by an attachment character; double-clicking it launches the
// address through its Urlifier: "mailto:" addresses go to the registered mail-to handler
// (the composer), every other address to the default browser through PDHTMLManager.
#pragma once

#include "foundation/PDRichText.h"
#include "foundation/PDRegex.h"
#include "mime/Filter.h"

#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class Urlifier;

class URLCell : public PDTextAttachment {
public:
    URLCell(std::string url, std::weak_ptr<Urlifier> target);

    const std::string& url() const { return url_; }
    void setURL(std::string url) { url_ = std::move(url); }
    std::shared_ptr<Urlifier> target() const { return target_.lock(); }
    void setTarget(std::weak_ptr<Urlifier> target) { target_ = std::move(target); }

    // A double click: the target launches the address. False when the target is gone.
    bool launch() const;

    bool isEqual(const PDTextAttachment& other) const override;
    std::string textEquivalent() const override { return url_; }

private:
    std::string url_;
    std::weak_ptr<Urlifier> target_;
};

class Urlifier : public Filter, public std::enable_shared_from_this<Urlifier> {
public:
    static constexpr int URLFilterPriority = 15000;

    // Registers the URLFont default ("Helvetica 12.0") and reads it.
    Urlifier();

    std::string className() const override { return "Urlifier"; }
    const PDFont& urlFont() const { return urlFont_; }

    // Only the message being shown (PDTopLevelMessage in its user info) is scanned.
    void filterIncomingUsingMessage(const MessagePtr& message, PDRichText& representation) override;
    // Replaces every address in the text by a link button.
    void urlify(PDRichText& representation);

    // The addresses in a UTF-8 text, in order. Matches are taken from the end, each
    // search confined to the text before the last match; punctuation that ends a sentence
    // (and a closing parenthesis without its opening one) is left out of an address.
    std::vector<PDTextRange> findURLs(std::string_view text) const;

    // "mailto:" addresses go to the mail-to handler without their prefix, others to
    // PDHTMLManager. False when nothing could take the address.
    bool urlLaunch(const URLCell& cell);

    // Set at start-up by the layer that opens compose windows.
    using MailtoHandler = std::function<void(const std::string& address)>;
    static void setMailtoHandler(MailtoHandler handler);

    // The address pattern, grep-style syntax, case-sensitive.
    static const char* urlPattern();

private:
    PDFont urlFont_;
    PDPrecompiledExpressionPtr urlExpression_;
};

// Hands addresses to the default browser.
class PDHTMLManager {
public:
    static PDHTMLManager& defaultManager();

    // False for an empty address or one that could be read as an option or that holds
    // control characters; otherwise the opener's answer, with the error "Unable to open
    // URL: %@" logged when it fails.
    bool openURL(const std::string& url);

    // The default runs "xdg-open" with the address as its only argument (no shell).
    using Opener = std::function<bool(const std::string& url)>;
    void setOpener(Opener opener);

private:
    PDHTMLManager();
    Opener opener_;
    std::mutex lock_;
};
