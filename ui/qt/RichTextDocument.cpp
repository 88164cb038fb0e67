/*
 * Converts between PDRichText and a QTextDocument in both directions and draws the pictures that
 * stand for attachments. On the way in, fill() and insert() turn runs into formatted text and
 * blocks, while imageFormat() draws an attachment, registers the picture as a document resource
 * and stores the attachment's index in the image's format. On the way back, richText() walks
 * blocks and fragments and uses that index to find the attachment again. Both ways share the table
 * kept under the document and the private format properties, which mark styling added for display
 * so that attributes() can leave it out.
 */
#include "ui/qt/RichTextDocument.h"

#include "foundation/PDDefaultsHandler.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QIcon>
#include <QImage>
#include <QMimeDatabase>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocumentFragment>
#include <QUrl>

#include <algorithm>

namespace {

// Format properties of our own.
// The attachment's index in the document's table (int).
constexpr int AttachmentIndexProperty = QTextFormat::UserProperty + 1;
// The font family was filled in for a fixed-pitch run that named none (bool).
constexpr int ImpliedFamilyProperty = QTextFormat::UserProperty + 2;
// Link styling the run did not ask for: 1 the colour, 2 the underline (int).
constexpr int ImpliedLinkStyleProperty = QTextFormat::UserProperty + 3;
// The two values are bits, so a link given both stylings stores 1 | 2 = 3.
constexpr int ImpliedLinkColor = 1;
constexpr int ImpliedLinkUnderline = 2;

// Sizes in pixels. Names and addresses wider than their limit are elided, so one long name cannot
// stretch the line.
constexpr int IconSize = 32;
constexpr int NameWidth = 160;
constexpr int LinkWidth = 420;

// QTextCursor::insertImage() puts this character into the text with the image's format on it, so
// the scans below look for the character and then ask the format whose image it is.
const QChar ObjectCharacter = QChar::ObjectReplacementCharacter;

} // namespace

// Kept as a child of the document, so the attachments live exactly as long as the images
// that show them.
class RichTextAttachmentTable : public QObject {
    Q_OBJECT
public:
    // Passing the document on as parent ties the lifetimes together and is also how findTable()
    // reaches the table.
    explicit RichTextAttachmentTable(QTextDocument* document) : QObject(document) {}
    std::vector<PDTextAttachmentPtr> items;
};

namespace {

// Creates nothing, so it works on a const document; null means that neither fill() nor an
// attachment insert has touched the document yet.
RichTextAttachmentTable* findTable(const QTextDocument& document)
{
    return document.findChild<RichTextAttachmentTable*>(QString(), Qt::FindDirectChildrenOnly);
}

RichTextAttachmentTable& table(QTextDocument& document)
{
    if (auto* found = findTable(document))
        return *found;
    // The document deletes the table as its child, so callers must not free what they get here.
    return *new RichTextAttachmentTable(&document);
}

// The size is passed along so that a NUL byte inside the string does not cut the text short.
QString qText(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

QColor qColor(const PDColor& color) { return QColor::fromRgbF(color.red, color.green, color.blue, color.alpha); }

// Through the 16-bit components QColor keeps, so colours made from them come back exactly.
PDColor pdColor(const QColor& color)
{
    // An 8-bit 128 is held as 128 * 257 = 32896, and 32896 / 65535 is again 128 / 255.
    QRgba64 rgba = color.rgba64();
    return {rgba.red() / 65535.0, rgba.green() / 65535.0, rgba.blue() / 65535.0, rgba.alpha() / 65535.0};
}

// A page with a folded corner, for when the desktop has no icon theme.
QImage paintedIcon(bool folder)
{
    QImage image(IconSize, IconSize, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    // The shapes' edges lie on half pixels, so the one-pixel pen covers whole pixels and
    // antialiasing does not smear it over two.
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QColor(90, 90, 90));
    if (folder) {
        painter.setBrush(QColor(230, 200, 120));
        painter.drawRoundedRect(QRectF(2.5, 8.5, 27, 20), 2, 2);
        painter.drawRect(QRectF(2.5, 5.5, 11, 4));
    } else {
        painter.setBrush(Qt::white);
        QPainterPath page;
        page.moveTo(6.5, 1.5);
        page.lineTo(20.5, 1.5);
        page.lineTo(26.5, 7.5);
        page.lineTo(26.5, 30.5);
        page.lineTo(6.5, 30.5);
        page.closeSubpath();
        painter.drawPath(page);
        painter.drawLine(QPointF(20.5, 1.5), QPointF(20.5, 7.5));
        painter.drawLine(QPointF(20.5, 7.5), QPointF(26.5, 7.5));
    }
    return image;
}

// Tries the desktop theme, then the widget style, then paintedIcon(), so there is a picture even
// where no theme is installed.
QImage iconImage(const PDTextAttachment& attachment)
{
    bool folder = attachment.iconKind() == PDTextAttachment::IconKind::Folder;
    QIcon icon;
    if (folder) {
        icon = QIcon::fromTheme("folder");
    } else {
        // MatchExtension judges by the name alone, so no file has to exist or be opened to choose
        // the icon.
        QMimeDatabase database;
        QMimeType type = attachment.iconKind() == PDTextAttachment::IconKind::Message
                             ? database.mimeTypeForName("message/rfc822")
                             : database.mimeTypeForFile(qText(attachment.fileName()), QMimeDatabase::MatchExtension);
        // The generic icon is the fallback for a type whose own icon the theme lacks.
        icon = QIcon::fromTheme(type.iconName(), QIcon::fromTheme(type.genericIconName()));
    }
    // Only a QApplication has a widget style; under a plain QGuiApplication or QCoreApplication
    // this step is skipped.
    if (icon.isNull() && qobject_cast<QApplication*>(QCoreApplication::instance()))
        icon = QApplication::style()->standardIcon(folder ? QStyle::SP_DirIcon : QStyle::SP_FileIcon);
    QImage image = icon.isNull() ? QImage() : icon.pixmap(IconSize, IconSize).toImage();
    // Also catches an icon that exists but yields no pixmap.
    if (image.isNull())
        image = paintedIcon(folder);
    return image;
}

QImage fileImage(const PDTextAttachment& attachment, const QFont& font, const QColor& color)
{
    QImage icon = iconImage(attachment);
    QFontMetrics metrics(font);
    // Eliding in the middle keeps both the start of the name and its extension readable.
    QString name = metrics.elidedText(qText(attachment.fileName()), Qt::ElideMiddle, NameWidth);
    // The wider of icon and name sets the width, with 4 pixels spare on each side: a 32-pixel icon
    // over a 100-pixel name gives 108, and the icon is drawn at x = (108 - 32) / 2 = 38.
    int width = std::max(icon.width(), metrics.horizontalAdvance(name)) + 8;
    int height = icon.height() + metrics.height() + 4;
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.drawImage((width - icon.width()) / 2, 0, icon);
    painter.setFont(font);
    painter.setPen(color);
    // The name starts 2 pixels below the icon, which leaves the other 2 of the 4 extra pixels in
    // the height beneath it.
    painter.drawText(QRect(0, icon.height() + 2, width, metrics.height()), Qt::AlignHCenter | Qt::AlignTop, name);
    return image;
}

// Draws in fixed colours, so unlike fileImage() it takes no text colour from the caller.
QImage linkImage(const PDTextAttachment& attachment, const QFont& font)
{
    QFontMetrics metrics(font);
    QString text = metrics.elidedText(qText(attachment.textEquivalent()), Qt::ElideMiddle, LinkWidth);
    // 6 pixels on each side of the text; the drawing rectangle below starts at 6 and is 12
    // narrower than the image to match.
    int width = metrics.horizontalAdvance(text) + 12;
    int height = metrics.height() + 4;
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QColor(120, 120, 150));
    painter.setBrush(QColor(232, 236, 250));
    painter.drawRoundedRect(QRectF(0.5, 0.5, width - 1, height - 1), 4, 4);
    painter.setFont(font);
    painter.setPen(QColor(0, 0, 160));
    painter.drawText(QRect(6, 2, width - 12, metrics.height()), Qt::AlignLeft | Qt::AlignVCenter, text);
    return image;
}

// Registers the attachment as well as building its format, so each call adds a table entry, even
// for an attachment already listed. The reference must not point into the table itself, because
// push_back() may move the entries and the attachment is read again afterwards.
QTextImageFormat imageFormat(QTextDocument& document, const PDTextAttachmentPtr& attachment,
                             const PDTextAttributes& attributes, const RichTextDocument::Options& options)
{
    auto& attachments = table(document).items;
    // The index is taken before the entry is added, so it is the new entry's own. Entries stay
    // when an image is deleted, so undoing the deletion still finds the attachment; only fill()
    // empties the table.
    int index = static_cast<int>(attachments.size());
    attachments.push_back(attachment);

    // Without the attachment, charFormat() styles a link as it does for text, so the file name
    // under a linked icon is underlined. The marks for implied styling travel along in the image's
    // format.
    PDTextAttributes plain = attributes;
    plain.attachment = nullptr;
    QTextCharFormat text = RichTextDocument::charFormat(plain, options);
    // What the run sets wins, and baseFont supplies the rest, such as the family when the run
    // names none.
    QFont font = text.font().resolve(options.baseFont);
    QImage image = RichTextDocument::attachmentImage(*attachment, font, options.textColor);
    // The index makes the name unique within the document. The resource and the image format must
    // use the same name, since that is how the layout finds the picture.
    QString name = QString("pellwin-attachment:%1").arg(index);
    document.addResource(QTextDocument::ImageResource, QUrl(name), QVariant(image));

    QTextImageFormat format;
    // Brings over the run's link as well, which the isAnchor() test below relies on.
    format.merge(text);
    format.setName(name);
    format.setWidth(image.width());
    format.setHeight(image.height());
    format.setProperty(AttachmentIndexProperty, index);
    // A link button without a link from its run leads to its own address; a link the run does
    // carry is kept.
    if (!format.isAnchor() && !attachment->textEquivalent().empty() &&
        attachment->iconKind() == PDTextAttachment::IconKind::Link) {
        format.setAnchor(true);
        format.setAnchorHref(qText(attachment->textEquivalent()));
    }
    return format;
}

} // namespace

namespace RichTextDocument {

// The list is in order of insertion and may hold entries whose image has since been deleted, so
// its size need not match attachmentPositions(). The reference follows the live table: a later
// insert may move the entries.
const std::vector<PDTextAttachmentPtr>& attachments(const QTextDocument& document)
{
    // Static, so the reference returned for a document without a table stays valid.
    static const std::vector<PDTextAttachmentPtr> none;
    auto* found = findTable(document);
    return found ? found->items : none;
}

// Sets only what the run states; properties left unset fall back on the document's defaults when
// it is shown, and attributes() can tell them from stated ones.
QTextCharFormat charFormat(const PDTextAttributes& attributes, const Options& options)
{
    QTextCharFormat format;
    if (!attributes.font.name.empty()) {
        format.setFontFamilies(QStringList{qText(attributes.font.name)});
    } else if (attributes.fixedPitch && !options.fixedPitchFont.family().isEmpty()) {
        format.setFontFamilies(QStringList{options.fixedPitchFont.family()});
        // Without this mark, attributes() would report the fallback family as one the run had
        // named.
        format.setProperty(ImpliedFamilyProperty, true);
    }
    if (attributes.font.size > 0)
        format.setFontPointSize(attributes.font.size);
    if (attributes.bold)
        format.setFontWeight(QFont::Bold);
    if (attributes.italic)
        format.setFontItalic(true);
    if (attributes.underline)
        format.setFontUnderline(true);
    if (attributes.fixedPitch) {
        format.setFontFixedPitch(true);
        format.setFontStyleHint(QFont::TypeWriter);
    }
    if (attributes.foregroundColor)
        format.setForeground(qColor(*attributes.foregroundColor));
    if (!attributes.link.empty()) {
        format.setAnchor(true);
        format.setAnchorHref(qText(attributes.link));
        // Attributes that still hold their attachment get the anchor but no link styling.
        if (!attributes.attachment) {
            // Collects what is added here on the run's behalf: a link with its own colour but no
            // underline stores 2, and a link with both stores nothing.
            int implied = 0;
            if (!attributes.foregroundColor) {
                format.setForeground(options.linkColor);
                implied |= ImpliedLinkColor;
            }
            if (!attributes.underline) {
                format.setFontUnderline(true);
                implied |= ImpliedLinkUnderline;
            }
            if (implied)
                format.setProperty(ImpliedLinkStyleProperty, implied);
        }
    }
    return format;
}

QTextBlockFormat blockFormat(const PDParagraphStyle& paragraph)
{
    QTextBlockFormat format;
    switch (paragraph.alignment) {
    case PDTextAlignment::Left: format.setAlignment(Qt::AlignLeft); break;
    case PDTextAlignment::Center: format.setAlignment(Qt::AlignHCenter); break;
    case PDTextAlignment::Right: format.setAlignment(Qt::AlignRight); break;
    case PDTextAlignment::Justified: format.setAlignment(Qt::AlignJustify); break;
    }
    // Zero indents are left unset, since an unset margin or text indent reads back as 0 anyway.
    if (paragraph.leftIndent != 0)
        format.setLeftMargin(paragraph.leftIndent);
    if (paragraph.rightIndent != 0)
        format.setRightMargin(paragraph.rightIndent);
    if (paragraph.firstLineIndent != 0)
        format.setTextIndent(paragraph.firstLineIndent);
    if (!paragraph.tabStops.empty()) {
        // Stops are plain positions, so each becomes a left tab, and paragraphStyle() reads back
        // the position alone.
        QList<QTextOption::Tab> tabs;
        for (double stop : paragraph.tabStops)
            tabs.append(QTextOption::Tab(stop, QTextOption::LeftTab));
        format.setTabPositions(tabs);
    }
    return format;
}

// Undoes charFormat(). The paragraph and the attachment are not part of a character format, so
// richText() adds them itself.
PDTextAttributes attributes(const QTextCharFormat& format)
{
    PDTextAttributes result;
    // Only the first family is kept, as PDTextAttributes has room for one name.
    if (format.hasProperty(QTextFormat::FontFamilies) && !format.boolProperty(ImpliedFamilyProperty)) {
        QStringList families = format.property(QTextFormat::FontFamilies).toStringList();
        if (!families.isEmpty())
            result.font.name = families.front().toStdString();
    }
    if (format.hasProperty(QTextFormat::FontPointSize))
        result.font.size = format.fontPointSize();
    // Weights from DemiBold up count as bold, so a demi-bold text comes back from a round trip as
    // QFont::Bold.
    result.bold = format.hasProperty(QTextFormat::FontWeight) && format.fontWeight() >= QFont::DemiBold;
    result.italic = format.fontItalic();
    int implied = format.intProperty(ImpliedLinkStyleProperty);
    // An underline marked as implied belongs to the link's display, so it is not reported as the
    // run's own; the colour below is treated the same way.
    result.underline = format.fontUnderline() && !(implied & ImpliedLinkUnderline);
    result.fixedPitch = format.fontFixedPitch();
    if (format.hasProperty(QTextFormat::ForegroundBrush) && !(implied & ImpliedLinkColor))
        result.foregroundColor = pdColor(format.foreground().color());
    if (format.isAnchor())
        result.link = format.anchorHref().toStdString();
    return result;
}

PDParagraphStyle paragraphStyle(const QTextBlockFormat& format)
{
    PDParagraphStyle result;
    // The mask drops vertical flags, which say nothing about the paragraph's alignment.
    Qt::Alignment alignment = format.alignment() & Qt::AlignHorizontal_Mask;
    if (alignment & Qt::AlignJustify)
        result.alignment = PDTextAlignment::Justified;
    else if (alignment & Qt::AlignHCenter)
        result.alignment = PDTextAlignment::Center;
    else if (alignment & Qt::AlignRight)
        result.alignment = PDTextAlignment::Right;
    result.leftIndent = format.leftMargin();
    result.rightIndent = format.rightMargin();
    result.firstLineIndent = format.textIndent();
    for (const QTextOption::Tab& tab : format.tabPositions())
        result.tabStops.push_back(tab.position);
    return result;
}

QImage attachmentImage(const PDTextAttachment& attachment, const QFont& font, const QColor& color)
{
    if (attachment.iconKind() == PDTextAttachment::IconKind::Link)
        return linkImage(attachment, font);
    return fileImage(attachment, font, color);
}

QFont fontFromDefaults(const std::string& key, bool fixedPitch)
{
    QFont font = QFontDatabase::systemFont(fixedPitch ? QFontDatabase::FixedFont : QFontDatabase::GeneralFont);
    // The system font stays the base: a default without a family or without a positive size
    // replaces only the part it does give.
    if (auto wanted = PDDefaultsHandler::mainHandler().defaultFont(key)) {
        if (!wanted->name.empty())
            font.setFamily(qText(wanted->name));
        if (wanted->size > 0)
            font.setPointSizeF(wanted->size);
        // The hint guides Qt's choice of a substitute when the wanted family is not installed.
        if (fixedPitch)
            font.setStyleHint(QFont::Monospace);
    }
    return font;
}

// An absent default gives the fallback back unchanged.
QColor colorFromDefaults(const std::string& key, const QColor& fallback)
{
    auto color = PDDefaultsHandler::mainHandler().defaultColor(key);
    return color ? QColor::fromRgbF(color->red, color->green, color->blue, color->alpha) : fallback;
}

// Leaves the block's format alone: the paragraph style in the attributes is not applied here,
// unlike in insert().
void insertAttachment(QTextCursor& cursor, PDTextAttachmentPtr attachment, const PDTextAttributes& attributes,
                      const Options& options)
{
    // A null attachment or a cursor without a document makes the call do nothing.
    if (!attachment || !cursor.document())
        return;
    cursor.insertImage(imageFormat(*cursor.document(), attachment, attributes, options));
}

void fill(QTextDocument& document, const PDRichText& text, const Options& options)
{
    document.clear();
    // Indices start again at 0. This has to go with clear(): images left in the document would
    // otherwise point at missing or different entries.
    table(document).items.clear();
    QTextCursor cursor(&document);
    // Makes the whole insertion one change, so that layout and change signals wait for its end.
    cursor.beginEditBlock();
    insert(cursor, text, options);
    cursor.endEditBlock();
}

void insert(QTextCursor& cursor, const PDRichText& text, const Options& options)
{
    if (!cursor.document())
        return;
    QTextDocument& document = *cursor.document();
    // Positions and run lengths count bytes of UTF-8, not characters. In UTF-8 a '\n' byte is
    // never part of a longer sequence, so searching for it byte by byte is sound.
    const std::string& bytes = text.string();
    // There are no attributes at 0 in an empty text, so the cursor's block then keeps its format.
    if (!text.empty())
        cursor.setBlockFormat(blockFormat(text.attributesAt(0).paragraph));
    std::size_t position = 0;
    for (const PDRichText::Run& run : text.runs()) {
        const PDTextAttributes& attributes = run.attributes;
        std::size_t end = position + run.length;
        if (attributes.attachment) {
            // A run may cover several attachment characters; each becomes an image of its own with
            // its own table entry for the same attachment.
            for (; position < end; position += PDAttachmentCharacter.size())
                cursor.insertImage(imageFormat(document, attributes.attachment, attributes, options));
            // Brings the position back to the run's end should the last step have gone past it.
            position = end;
            continue;
        }
        QTextCharFormat format = charFormat(attributes, options);
        while (position < end) {
            std::size_t newline = bytes.find('\n', position);
            std::size_t stop = newline == std::string::npos || newline >= end ? end : newline;
            if (stop > position)
                cursor.insertText(qText(bytes.substr(position, stop - position)), format);
            if (stop == newline) {
                // A block takes the paragraph of its first character; the separator
                // carries the newline's own character format.
                const auto& next = newline + 1 < text.length() ? text.attributesAt(newline + 1) : attributes;
                cursor.insertBlock(blockFormat(next.paragraph), format);
                position = newline + 1;
            } else {
                position = stop;
            }
        }
    }
}

PDRichText richText(const QTextDocument& document)
{
    PDRichText result;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        PDParagraphStyle paragraph = paragraphStyle(block.blockFormat());
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            QTextFragment fragment = it.fragment();
            QTextCharFormat format = fragment.charFormat();
            // Qualified because the variable being declared already hides the function of the same
            // name.
            PDTextAttributes attributes = RichTextDocument::attributes(format);
            attributes.paragraph = paragraph;
            // One lookup does for the whole fragment, since all its characters share one format.
            PDTextAttachmentPtr attachment = attachmentForFormat(document, format);
            QString text = fragment.text();
            // A soft line break inside a block becomes an ordinary newline, so it starts a block
            // of its own if the text is inserted again.
            text.replace(QChar::LineSeparator, QLatin1Char('\n'));
            qsizetype start = 0;
            // Runs one step past the end so that the text after the last image is appended too.
            // With "ab", an image and "c", i = 2 appends "ab" and the attachment and sets start to
            // 3; i = 4 then appends "c".
            for (qsizetype i = 0; i <= text.size(); ++i) {
                if (i < text.size() && text[i] != ObjectCharacter)
                    continue;
                if (i > start)
                    result.append(text.mid(start, i - start).toStdString(), attributes);
                // Images that are none of ours have nothing to stand for.
                if (i < text.size() && attachment)
                    result.appendAttachment(attachment, attributes);
                start = i + 1;
            }
        }
        // Newlines stand between blocks, so three blocks give two, and a document of one empty
        // block gives an empty text.
        if (block.next().isValid()) {
            // Qt keeps a separator's character format with the block it opens, hence the next
            // block here; the paragraph is that of the block the newline ends.
            PDTextAttributes newline = RichTextDocument::attributes(block.next().charFormat());
            newline.paragraph = paragraph;
            result.append("\n", newline);
        }
    }
    return result;
}

PDTextAttachmentPtr attachmentForFormat(const QTextDocument& document, const QTextFormat& format)
{
    if (!format.hasProperty(AttachmentIndexProperty))
        return nullptr;
    const auto& table = attachments(document);
    int index = format.intProperty(AttachmentIndexProperty);
    // An index outside this document's table gives null rather than a read past its end.
    if (index < 0 || static_cast<std::size_t>(index) >= table.size())
        return nullptr;
    return table[static_cast<std::size_t>(index)];
}

PDTextAttachmentPtr attachmentAt(const QTextDocument& document, int position)
{
    // Qt answers with a null character for positions past the end, so those return here as well.
    if (position < 0 || document.characterAt(position) != ObjectCharacter)
        return nullptr;
    QTextBlock block = document.findBlock(position);
    // The format has to come from the fragment that covers the position; a cursor placed there
    // would report the format of the character before it.
    for (auto it = block.begin(); !it.atEnd(); ++it) {
        QTextFragment fragment = it.fragment();
        if (fragment.contains(position))
            return attachmentForFormat(document, fragment.charFormat());
    }
    return nullptr;
}

std::vector<int> attachmentPositions(const QTextDocument& document)
{
    std::vector<int> positions;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            QTextFragment fragment = it.fragment();
            if (!attachmentForFormat(document, fragment.charFormat()))
                continue;
            QString text = fragment.text();
            // Neighbouring characters of equal format share a fragment, so one fragment can hold
            // several images. Fragment positions and QString indices both count UTF-16 units, so
            // they can be added.
            for (qsizetype i = 0; i < text.size(); ++i)
                if (text[i] == ObjectCharacter)
                    positions.push_back(fragment.position() + static_cast<int>(i));
        }
    }
    return positions;
}

} // namespace RichTextDocument

#include "RichTextDocument.moc"
