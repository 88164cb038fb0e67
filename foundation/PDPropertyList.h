// Property lists in the OpenStep text form, read and written.
//
//   { key = value; "quoted key" = ( item, "item two", <0fbd77> ); }
//
// Reading accepts // and /* */ comments, a missing ';' before '}', a trailing ',' in
// arrays, the escapes \n \t \" \\ \ooo \Uxxxx in quoted strings. Malformed text raises
// NSParseErrorException whose reason names the source and line: "Defaults:12: ...".
#pragma once

#include "foundation/PDPlist.h"

#include <optional>
#include <string>
#include <string_view>

namespace PDPropertyList {

// Parses text; sourceName (a file name) opens every error text.
PDPlist parse(std::string_view text, const std::string& sourceName = "property list");

// Reads and parses a file; a file that cannot be read raises PDFileException.
PDPlist readFile(const std::string& path);

// Like readFile, but nothing when the file is missing, unreadable or malformed; the
// reason goes to *error when given.
std::optional<PDPlist> readFileIfValid(const std::string& path, std::string* error = nullptr);

// The text form; pretty puts one entry per line with indentation.
std::string write(const PDPlist& value, bool pretty = true);

// Writes the text form through a temporary file renamed into place; mode is the new
// file's permission bits. Failure raises PDFileException.
void writeFile(const std::string& path, const PDPlist& value, unsigned mode = 0644);

// A string as the text form writes it: bare when every character may stand unquoted and
// it does not begin like a comment.
std::string quote(const std::string& s);

} // namespace PDPropertyList
