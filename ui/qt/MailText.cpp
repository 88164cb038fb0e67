#include "ui/qt/MailText.h"

#include "foundation/PDStringExtensions.h"

#include <QFont>
#include <QFontDatabase>
#include <QStringDecoder>
#include <QStringList>

QString mailText(std::string_view bytes)
{
    std::string text = PDString::stringWithoutNewlineTermination(bytes);
    QByteArrayView view(text.data(), static_cast<qsizetype>(text.size()));
    // Only a decoding error says the bytes are not UTF-8: U+FFFD may be in the mail itself.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString shown = decoder(view);
    return decoder.hasError() ? QString::fromLatin1(view) : shown;
}

QStringList fallbackFamilies(const QString& chosen, const QStringList& installed)
{
    static const char* const wide[] = {
        "Noto Sans", "DejaVu Sans", "Liberation Sans", "FreeSans", "Noto Sans Arabic", "Noto Sans Hebrew",
        "Noto Sans Devanagari", "Noto Sans Thai", "Noto Sans CJK SC", "Noto Sans CJK JP", "WenQuanYi Zen Hei",
        "Droid Sans Fallback", "Noto Sans Symbols", "Noto Sans Symbols2", "Noto Color Emoji", "Symbola",
    };
    QStringList families;
    for (const char* name : wide) {
        QString family = QString::fromLatin1(name);
        if (family.compare(chosen, Qt::CaseInsensitive) != 0 && installed.contains(family, Qt::CaseInsensitive))
            families.append(family);
    }
    return families;
}

QFont readingFont(const QFont& chosen)
{
    QFont font = chosen;
    QStringList families{chosen.family()};
    families += fallbackFamilies(chosen.family(), QFontDatabase::families());
    font.setFamilies(families);
    return font;
}
