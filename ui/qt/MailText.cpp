#include "ui/qt/MailText.h"

#include "foundation/PDStringExtensions.h"

#include <QStringDecoder>

QString mailText(std::string_view bytes)
{
    std::string text = PDString::stringWithoutNewlineTermination(bytes);
    QByteArrayView view(text.data(), static_cast<qsizetype>(text.size()));
    // Only a decoding error says the bytes are not UTF-8: U+FFFD may be in the mail itself.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString shown = decoder(view);
    return decoder.hasError() ? QString::fromLatin1(view) : shown;
}
