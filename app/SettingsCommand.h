// pellwin settings: reads and changes the program's own saved settings (the persistent
// domain), the same ones the preferences window edits.
#pragma once

#include <string>
#include <vector>

// operands: "list" | "get KEY" | "set KEY VALUE" | "remove KEY". VALUE is property-list
// text when it parses as an array, a dictionary or a quoted string, else the plain text.
int runSettingsCommand(const std::vector<std::string>& operands);
std::string settingsCommandUsage();
