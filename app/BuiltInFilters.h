// Makes the program's own filter classes known to FilterController by name, so the
// "Filter" directives can list them.
#pragma once

void registerBuiltInFilters();
