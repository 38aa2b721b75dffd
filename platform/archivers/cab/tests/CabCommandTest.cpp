/*
 * Holds ParseCabCommand to the command lines it must read and the ones it must turn down. The
 * first test parses whole lines and compares the resulting CabCommand field by field. The second
 * feeds broken lines and checks the error code and the wording of the CabError. Nothing here
 * touches a file: archive and list names are just text to the parser.
 */
#include <gtest/gtest.h>

#include "platform/archivers/cab/CabCommand.h"
#include "platform/archivers/cab/CabFormat.h"

namespace tessary::cab {
namespace {

TEST(CabCommand, ReadsTheLinesTheProgramBuilds) {
  // A backup: -i for n 1, an empty UserOptions and UserFileList as extra blanks.
  CabCommand c = ParseCabCommand("-a -i  \"/bak/B/B.CAB\" \"/db//a.dat\" \"/db//b.idx\" ");
  EXPECT_EQ(c.kind, CabCommandKind::kAdd);
  EXPECT_TRUE(c.noProgress);
  // None of these switches was on the line, so a default of true would show here.
  EXPECT_FALSE(c.overwrite || c.recurse || c.junkPaths || c.quiet);
  EXPECT_EQ(c.archive, "/bak/B/B.CAB");
  EXPECT_EQ(c.folder, "");
  // Double slashes inside a path are kept as they came.
  EXPECT_EQ(c.names, (std::vector<std::string>{"/db//a.dat", "/db//b.idx"}));

  c = ParseCabCommand("-x -o -i -r \"-h/work dir/\" -j -q \"/a/x.CAB\" \"/db/\" \"@/tmp/l\" ");
  EXPECT_EQ(c.kind, CabCommandKind::kExtract);
  EXPECT_TRUE(c.overwrite && c.noProgress && c.recurse && c.junkPaths && c.quiet);
  EXPECT_EQ(c.workFolder, "/work dir/");
  EXPECT_EQ(c.folder, "/db/");
  // The parser leaves a response file name unopened, with its "@".
  EXPECT_EQ(c.names, std::vector<std::string>{"@/tmp/l"});

  // Only the first name ending in "/" is the folder; a switch-like name after the archive
  // is a name.
  c = ParseCabCommand("-a \"a.cab\" \"base/\" \"-o\" \"sub/\"");
  EXPECT_EQ(c.folder, "base/");
  EXPECT_EQ(c.names, (std::vector<std::string>{"-o", "sub/"}));

  // ExtractMem: no command, one entry, no folder.
  c = ParseCabCommand(" -i  \"/a/x.CAB\" \"dir/\" ", CabCommandKind::kMemory);
  // With a kind given, even a name ending in "/" is an entry.
  EXPECT_EQ(c.kind, CabCommandKind::kMemory);
  EXPECT_EQ(c.names, std::vector<std::string>{"dir/"});
}

TEST(CabCommand, RefusesWithAMessageNamingTheFault) {
  struct Case {
    const char* line;
    // An empty text is found in any message, so those rows check the code alone.
    const char* named;  // text the message must hold
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"-l \"a.cab\"", "-l"},
      {"a \"a.cab\" x", "a"},
      {"-f \"a.cab\"", "-f"},
      {"-a -m1 \"a.cab\" x", "-m1"},
      {"-a -oi \"a.cab\" x", "-oi"},
      {"-a -h \"a.cab\" x", "-h"},
      {"-a -jso1 \"a.cab\" x", "-jso1"},
      {"-a -i", ""},
      {"-a \"a.cab\"", ""},
      {"-a \"a.cab\" \"dir/\"", ""},
      {"-a \"\" x", ""},
      {"-x \"a.cab\" \"\"", ""},
  };
  for (const Case& c : cases) {
    try {
      ParseCabCommand(c.line);
      // Reached when no exception came, so the accepted line is named.
      ADD_FAILURE() << c.line;
    } catch (const CabError& e) {
      EXPECT_EQ(e.Code(), ARCHIVER_ERROR_COMMAND_LINE) << c.line;
      EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << c.line << e.what();
    }
  }
  // A line whose own command disagrees with the kind passed in is refused.
  EXPECT_THROW(ParseCabCommand("-a \"a.cab\" x", CabCommandKind::kExtract), CabError);
  // A memory command needs exactly one name: none and two both fail.
  EXPECT_THROW(ParseCabCommand("\"a.cab\"", CabCommandKind::kMemory), CabError);
  EXPECT_THROW(ParseCabCommand("\"a.cab\" x y", CabCommandKind::kMemory), CabError);
}

}  // namespace
}  // namespace tessary::cab
