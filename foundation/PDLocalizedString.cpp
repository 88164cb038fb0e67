#include "foundation/PDLocalizedString.h"

std::string PDLocalizedString(const std::string& key, const std::string& defaultValue)
{
    return defaultValue.empty() ? key : defaultValue;
}
