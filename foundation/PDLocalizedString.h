// Localized-string look-up. The program ships no translations yet, so a key gives its
// default text; an empty default gives back the key itself ("Re: ", month names,
// button titles are keys that stand for themselves).
#pragma once

#include <string>

std::string PDLocalizedString(const std::string& key, const std::string& defaultValue = "");
