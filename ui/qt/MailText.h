// Mail bytes as text for the windows.
#pragma once

#include <QFont>
#include <QString>
#include <QStringList>

#include <string_view>

// Without a final line ending; UTF-8 when the bytes are, else ISO-8859-1 byte for byte.
QString mailText(std::string_view bytes);

// Families tried, in order, for characters the chosen font has no glyph for: those of
// the installed ones that cover many scripts (Latin, Greek, Cyrillic, Arabic, Hebrew,
// Indic, CJK, symbols). The chosen family is never among them.
QStringList fallbackFamilies(const QString& chosen, const QStringList& installed);
// The font with the installed fall-backs after its own family.
QFont readingFont(const QFont& chosen);
