#include <gtest/gtest.h>

#include "platform/archivers/ArchiverCommandLine.h"

namespace tessary {
namespace {

TEST(ArchiverCommandLine, SplitsAtBlanksAndKeepsQuotedTextWhole) {
  struct Case {
    const char* line;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"", {}},
      {"   ", {}},
      {"u -+ -jso1  \"/a b/x.LZH\" \"/db//t.dat\" ",
       {"u", "-+", "-jso1", "/a b/x.LZH", "/db//t.dat"}},
      // A quoted empty text is one argument; a quoted switch is a switch.
      {"x \"\" \"-jz\" \"-jo240101\"", {"x", "", "-jz", "-jo240101"}},
      // A name that holds blanks and begins with a dash stays one argument.
      {"u \"arc\" \"./-n1 x\"", {"u", "arc", "./-n1 x"}},
      // An unterminated quote runs to the end of the line.
      {"u \"open end", {"u", "open end"}},
      {"-a -i \"c.CAB\"x", {"-a", "-i", "c.CABx"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitArchiverCommandLine(c.line), c.args) << c.line;
}

}  // namespace
}  // namespace tessary
