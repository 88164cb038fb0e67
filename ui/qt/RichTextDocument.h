// Our rich text in a Qt text document and back.
//
// Character runs become character formats (font, weight, slant, underline, fixed pitch,
// colour, link), paragraphs become blocks with their indents, alignment and tab stops, and
// each attachment character becomes an inline image: the file's icon with its name under
// it, or, for a link button, a button with its address. The image's format carries an
// anchor for links and the attachment's index in the document's attachment table, so the
// view can find the attachment under the mouse and the editor can give it back.
#pragma once

#include "foundation/PDRichText.h"

#include <QFont>
#include <QTextCharFormat>
#include <QTextDocument>

#include <vector>

class QTextCursor;

namespace RichTextDocument {

// What a document falls back on where a run leaves a property to the view.
struct Options {
    QFont baseFont;       // the document's default font, for the attachment pictures
    QFont fixedPitchFont; // for fixed-pitch runs that name no font
    QColor textColor = Qt::black;
    QColor linkColor = QColor(0, 0, 238);
};

// A font default ("Courier 12.0"); fixedPitch asks for a monospace face when the named one
// is missing. The system's fixed or general font when the default is absent.
QFont fontFromDefaults(const std::string& key, bool fixedPitch);
QColor colorFromDefaults(const std::string& key, const QColor& fallback);

// The attachments a document's inline images stand for, owned by the document.
const std::vector<PDTextAttachmentPtr>& attachments(const QTextDocument& document);

// Replaces the document's content by the text.
void fill(QTextDocument& document, const PDRichText& text, const Options& options = {});
// Inserts the text at the cursor as one more step of the document's undo history; the
// cursor's block takes the text's first paragraph style.
void insert(QTextCursor& cursor, const PDRichText& text, const Options& options = {});
// Inserts one attachment character at the cursor.
void insertAttachment(QTextCursor& cursor, PDTextAttachmentPtr attachment, const PDTextAttributes& attributes = {},
                      const Options& options = {});

// The document as our rich text: attachment images from the table come back as their
// attachments, images from elsewhere are dropped.
PDRichText richText(const QTextDocument& document);

// The attachment a character format shows; null for text and foreign images.
PDTextAttachmentPtr attachmentForFormat(const QTextDocument& document, const QTextFormat& format);
// The attachment character at a document position; null when there is none.
PDTextAttachmentPtr attachmentAt(const QTextDocument& document, int position);
// Document positions of the attachment characters, in order.
std::vector<int> attachmentPositions(const QTextDocument& document);

// The formats a run's attributes give.
QTextCharFormat charFormat(const PDTextAttributes& attributes, const Options& options = {});
QTextBlockFormat blockFormat(const PDParagraphStyle& paragraph);
// The attributes back from a format (the attachment aside).
PDTextAttributes attributes(const QTextCharFormat& format);
PDParagraphStyle paragraphStyle(const QTextBlockFormat& format);

// The picture drawn for an attachment in the given font and colour.
QImage attachmentImage(const PDTextAttachment& attachment, const QFont& font, const QColor& color = Qt::black);

} // namespace RichTextDocument
