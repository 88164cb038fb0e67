// Mail bytes as text for the windows.
#pragma once

#include <QString>

#include <string_view>

// Without a final line ending; UTF-8 when the bytes are, else ISO-8859-1 byte for byte.
QString mailText(std::string_view bytes);
