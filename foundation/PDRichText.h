// Attributed text: UTF-8 text with runs of typed attributes.
//
// Positions and lengths are byte offsets into the UTF-8 text and must fall on character
// boundaries. An attachment (an attachment file, a link button) occupies one character,
// U+FFFC, whose run carries the attachment object. Paragraph attributes are stored per
// run like the others; a paragraph takes those of its first character when drawn.
// ui/qt/ turns this into the toolkit's text document.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The character an attachment occupies in the text, U+FFFC in UTF-8.
inline constexpr std::string_view PDAttachmentCharacter = "\xEF\xBF\xBC";

struct PDTextRange {
    std::size_t location = 0;
    std::size_t length = 0;

    std::size_t end() const { return location + length; }
    bool operator==(const PDTextRange&) const = default;
};

struct PDFont {
    std::string name; // empty: the view's own font
    double size = 0;  // points; 0: the view's own size

    // "Helvetica 12.0": the name, a blank, the size. Nullopt when there is no size.
    static std::optional<PDFont> fromDescription(const std::string& description);
    bool operator==(const PDFont&) const = default;
};

// Components from 0 to 1.
struct PDColor {
    double red = 0, green = 0, blue = 0, alpha = 1;
    bool operator==(const PDColor&) const = default;
};

enum class PDTextAlignment { Left, Center, Right, Justified };

struct PDParagraphStyle {
    PDTextAlignment alignment = PDTextAlignment::Left;
    double leftIndent = 0;      // points
    double rightIndent = 0;     // points
    double firstLineIndent = 0; // points, relative to leftIndent; negative hangs
    std::vector<double> tabStops; // left tab stops, points from the left margin

    bool operator==(const PDParagraphStyle&) const = default;
};

// What an attachment character stands for. Subclasses add their own data (the message
// part behind a file, the address behind a link button).
class PDTextAttachment {
public:
    enum class IconKind { File, Folder, Message, Link };

    PDTextAttachment(std::string fileName, IconKind iconKind)
        : fileName_(std::move(fileName)), iconKind_(iconKind)
    {
    }
    virtual ~PDTextAttachment() = default;

    const std::string& fileName() const { return fileName_; }
    IconKind iconKind() const { return iconKind_; }

    // Same class, file name and icon kind; subclasses compare their own data too.
    virtual bool isEqual(const PDTextAttachment& other) const;
    // What stands for the attachment in plain text; nothing unless a subclass says.
    virtual std::string textEquivalent() const { return {}; }

private:
    std::string fileName_;
    IconKind iconKind_;
};

using PDTextAttachmentPtr = std::shared_ptr<PDTextAttachment>;

struct PDTextAttributes {
    PDFont font;
    bool bold = false;
    bool italic = false;
    bool underline = false;
    bool fixedPitch = false;
    std::optional<PDColor> foregroundColor; // nullopt: the view's own colour
    PDParagraphStyle paragraph;
    std::string link;               // target address, empty when none
    PDTextAttachmentPtr attachment; // set only on an attachment character

    bool operator==(const PDTextAttributes& other) const;
};

class PDRichText {
public:
    struct Run {
        std::size_t length = 0;
        PDTextAttributes attributes;
        bool operator==(const Run&) const = default;
    };

    PDRichText() = default;
    explicit PDRichText(std::string text, const PDTextAttributes& attributes = {});

    // The text with one U+FFFC per attachment.
    const std::string& string() const { return text_; }
    std::size_t length() const { return text_.size(); }
    bool empty() const { return text_.empty(); }
    // Runs in order, lengths summing to length(). Each attachment character is a run of
    // its own; other adjacent runs are never equal.
    const std::vector<Run>& runs() const { return runs_; }

    void append(std::string_view text, const PDTextAttributes& attributes = {});
    void append(const PDRichText& other);
    // Appends U+FFFC carrying the attachment with the given attributes.
    void appendAttachment(PDTextAttachmentPtr attachment, const PDTextAttributes& attributes = {});

    // Text inserted with no attributes given takes those of the character before the
    // position (of the first character at position 0).
    void insert(std::size_t position, std::string_view text);
    void insert(std::size_t position, std::string_view text, const PDTextAttributes& attributes);
    void insert(std::size_t position, const PDRichText& other);
    void replace(PDTextRange range, std::string_view text);
    void replace(PDTextRange range, std::string_view text, const PDTextAttributes& attributes);
    void replace(PDTextRange range, const PDRichText& other);
    void replaceWithAttachment(PDTextRange range, PDTextAttachmentPtr attachment,
                               const PDTextAttributes& attributes = {});
    void erase(PDTextRange range);
    void clear();

    // The attributes at a position (which must lie inside the text) and, when asked, the
    // whole run they cover.
    const PDTextAttributes& attributesAt(std::size_t position,
                                         PDTextRange* effectiveRange = nullptr) const;
    void setAttributes(PDTextRange range, const PDTextAttributes& attributes);
    // Calls change on a copy of each run's attributes within the range, keeping the rest.
    void updateAttributes(PDTextRange range, const std::function<void(PDTextAttributes&)>& change);

    PDRichText substring(PDTextRange range) const;
    // The text with each attachment character replaced by the attachment's text
    // equivalent.
    std::string plainText() const;
    struct PlacedAttachment {
        std::size_t position;
        PDTextAttachmentPtr attachment;
    };
    std::vector<PlacedAttachment> attachments() const;

    bool operator==(const PDRichText& other) const;

private:
    void checkRange(PDTextRange range) const;
    void checkBoundary(std::size_t position) const;
    // Splits the run containing position so that a run starts there; returns its index.
    std::size_t splitAt(std::size_t position);
    void mergeRuns(std::size_t from, std::size_t to);
    const PDTextAttributes& attributesForInsertion(std::size_t position) const;

    std::string text_;
    std::vector<Run> runs_;
};
