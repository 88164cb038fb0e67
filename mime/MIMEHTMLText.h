// Readable text from an HTML document, for messages whose only text is HTML.
//
// One pass over the input: tags are dropped, block tags break lines, list items get a
// bullet, the contents of script, style, head and comments are left out, character
// references are decoded, white space is collapsed outside <pre>, a link's address follows
// its text in angle brackets and an image stands for its alt text. Nothing is fetched and
// nothing is run.
#pragma once

#include <string>
#include <string_view>

namespace MIMEHTMLText {

// html is UTF-8; so is the result, which ends with a line feed unless empty.
std::string plainTextFromHTML(std::string_view html);

// The charset named by a <meta> tag near the start of the document, or "".
std::string metaCharset(std::string_view html);

} // namespace MIMEHTMLText
