#pragma once
// Text that leaves the engine as a plan or a log line: wrapped to 80 characters, and never
// carrying a table password.

#include <string>
#include <string_view>

namespace peldan {

inline constexpr std::size_t PlanLineWidth = 80;

// Lines of at most 80 characters joined by CR LF: breaks after a space, comma or hyphen, at a
// line break already in the text, and at character 80 of a run without any of them (never
// inside a double-byte character). Blanks at a break are dropped.
std::string WrapPlanLine(std::string_view Text);

// SQL text (CP932) with the string after every ENCRYPTED WITH shown as '***'. The words are
// found by the statement lexer, so comments and strings that merely contain them stay as they
// are; text the lexer cannot read past an ENCRYPTED WITH is hidden whole.
std::string RedactSQLPasswords(std::string_view SQL);

}  // namespace peldan
