// pldadmin: its arguments, its secret files and prompts, its commands against a scripted admin
// port, and the program against real pldsrvr processes on 127.0.0.1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "engine/server/ClientServer.h"
#include "engine/server/Configuration.h"
#include "engine/server/pldadmin/AdminCommand.h"
#include "engine/server/pldsrvr/tests/ProcessUtil.h"
#include "engine/server/tests/FakeServer.h"
#include "engine/server/tests/ServerTestUtil.h"
#include "engine/storage/EngineErrors.h"
#include "engine/storage/tests/FilesTestUtil.h"

namespace peldan {
namespace {

using namespace testing;
using testing_files::TTempFolder;

// Kept distinct, with none contained in another, so a search of the output shows which secret
// leaked.
constexpr const char* LoginSecret = "login-secret-41";
constexpr const char* KeySecret = "frame-key-secret-77";
constexpr const char* NewSecret = "new-user-secret-09";

bool Contains(const std::string& Text, const std::string& Part) {
  return Text.find(Part) != std::string::npos;
}

// Replaces the file and then sets exactly Mode. The chmod is needed because opening an existing
// file keeps its old mode, and because the umask can clear bits from a newly created one.
void WriteSecret(const std::string& Path, const std::string& Text, mode_t Mode = 0600) {
  {
    // The inner block closes the stream, so the text is flushed before the mode changes and before
    // a caller reads the file.
    std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
    Out << Text;
  }
  ::chmod(Path.c_str(), Mode);
}

// What one in-process run left behind. Status starts at -1, which is none of the three exit
// statuses, and Asked counts the calls of the prompt, including those that were refused.
struct TRun {
  int Status = -1;
  std::string Out, Err;
  int Asked = 0;
};

// Runs pldadmin in-process; the terminal answers with Answers in turn (or is missing).
TRun RunPldadmin(const std::vector<std::string>& Args, std::vector<std::string> Answers = {},
                 bool NoTerminal = false) {
  TRun R;
  std::ostringstream Out, Err;
  // Index of the next unused answer. The prompt callback holds it by reference, so it moves on
  // across the prompts of one run and starts at 0 for the next run.
  std::size_t Next = 0;
  R.Status = RunAdminCommand(Args, Out, Err,
                             [&](const std::string&, std::string& Secret, std::string& Error) {
                               ++R.Asked;
                               // Running out of answers looks the same as having no terminal. A
                               // command that asks more often than the test expects therefore
                               // fails instead of getting an old answer again.
                               if (NoTerminal || Next >= Answers.size()) {
                                 Error = "no terminal to ask for the password";
                                 return false;
                               }
                               Secret = Answers[Next++];
                               return true;
                             });
  R.Out = Out.str();
  R.Err = Err.str();
  return R;
}

TEST(PldadminArgumentsTest, BadArgumentsPrintUsageAndExitTwoBeforeAskingAnything) {
  // Each case pairs the arguments with a part of the message that must name the mistake. Several
  // sit just past a limit: 70000 does not fit a 16-bit port, 24:00 is one minute after 23:59, and
  // the name of 256 letters is one longer than the 255 allowed.
  const std::vector<std::pair<std::vector<std::string>, std::string>> Cases = {
      {{}, "no command given"},
      {{"--user", "Admin", "user", "frob"}, "unknown command user frob"},
      {{"--user", "Admin", "user", "get"}, "user get takes NAME"},
      {{"--user", "Admin", "user", "get", "a", "b"}, "user get takes NAME"},
      {{"user", "list"}, "--user is needed"},
      {{"--user", "Admin", "--password", "x", "user", "list"}, "unknown option --password"},
      {{"--user", "Admin", "user", "add", "bob", "--password", "x"}, "unknown option --password"},
      {{"--user", "Admin", "--user", "B", "user", "list"}, "--user is given twice"},
      {{"--port", "70000", "--user", "Admin", "user", "list"}, "--port"},
      {{"--port", "12x", "--user", "Admin", "user", "list"}, "--port"},
      {{"--user", "Admin", "db", "grant", "main", "*", "read,write"}, "database rights"},
      {{"--user", "Admin", "proc", "grant", "p", "*", "read"}, "procedure rights"},
      {{"--user", "Admin", "event", "add", "e", "--run", "yearly"}, "--run"},
      {{"--user", "Admin", "event", "add", "e", "--start-date", "2025-13-01"}, "--start-date"},
      {{"--user", "Admin", "event", "add", "e", "--end-time", "24:00"}, "--end-time"},
      {{"--user", "Admin", "event", "add", "e", "--week-days", "sun,funday"}, "--week-days"},
      {{"--user", "Admin", "user", "add", "bob", "--max-connections", "70000"},
       "--max-connections"},
      {{"--user", "Admin", "user", "get", std::string(256, 'n')}, "longer than 255"},
      {{"--user", "Admin", "user", "modify", "bob", "--admin", "--no-admin"}, "exclude"},
      {{"--user", "Admin", "user", "modify", "bob", "--new-password", "--new-password-file", "f"},
       "exclude"},
      {{"--user", "Admin", "proc", "modify", "p"}, "--description"},
      {{"--user", "Admin", "db", "add", "main", "dir", "--description"}, "needs a value"},
  };
  for (const auto& [Args, Named] : Cases) {
    // Usable answers are supplied although no case should need them. A command that asked before
    // checking its arguments would get its secret and show up in Asked, rather than fail for want
    // of a terminal.
    const TRun R = RunPldadmin(Args, {LoginSecret, KeySecret});
    EXPECT_EQ(R.Status, AdminExitUsage) << Named;
    EXPECT_TRUE(Contains(R.Err, Named)) << R.Err;
    EXPECT_TRUE(Contains(R.Err, "usage: pldadmin")) << Named;
    EXPECT_EQ(R.Asked, 0) << Named;
    // Standard output stays empty on a usage error, so a script that captures it does not take the
    // usage text for a result.
    EXPECT_TRUE(R.Out.empty()) << Named;
  }
}

// Calls ReadSecretFile directly first, then goes through --password-file with the same file, so
// both the function's error and the program's exit status are checked for each unusable file.
TEST(PldadminArgumentsTest, SecretFilesMustBeOwnerOnlyAndNeverShowTheirContent) {
  TTempFolder Folder;
  const std::string Path = Folder / "secret";
  struct TCase {
    std::string Text;
    mode_t Mode;
    std::string Named;
  };
  // The modes try group and others together, group alone (0640) and others alone (0604), so a
  // check that forgets one of them fails. The text starting with a line end has an empty first
  // line, and the secret on its second line must not be used instead.
  const std::vector<TCase> Cases = {
      {std::string(LoginSecret) + "\n", 0644, "chmod 600"},
      {std::string(LoginSecret) + "\n", 0640, "chmod 600"},
      {std::string(LoginSecret) + "\n", 0604, "chmod 600"},
      {"", 0600, "no password"},
      {"\n" + std::string(LoginSecret), 0600, "no password"},
      {std::string(300, 's'), 0600, "longer than 255"},
  };
  for (const TCase& C : Cases) {
    WriteSecret(Path, C.Text, C.Mode);
    // Secret starts non-empty to show that a failed read clears it. Otherwise a caller that
    // overlooked the false result could go on with an earlier secret.
    std::string Secret = "stale", Error;
    EXPECT_FALSE(ReadSecretFile(Path, Secret, Error)) << C.Named;
    EXPECT_TRUE(Secret.empty()) << C.Named;
    EXPECT_TRUE(Contains(Error, C.Named) && Contains(Error, Path)) << Error;
    // "sss" stands for the content of the 300-letter case, which does not contain LoginSecret.
    EXPECT_FALSE(Contains(Error, LoginSecret) || Contains(Error, "sss")) << Error;
    // No answers are passed, and an unusable file must end the run with its own message, not fall
    // back to asking at the terminal.
    const TRun R = RunPldadmin({"--user", "Admin", "--password-file", Path, "user", "list"});
    EXPECT_EQ(R.Status, AdminExitUsage) << C.Named;
    EXPECT_TRUE(Contains(R.Err, C.Named)) << R.Err;
  }
  std::string Secret, Error;
  EXPECT_FALSE(ReadSecretFile(Folder / "missing", Secret, Error));
  EXPECT_TRUE(Contains(Error, "missing")) << Error;
  // The folder itself is given as the secret file. It exists, so this reaches the file type check
  // and not the missing-file error.
  EXPECT_FALSE(ReadSecretFile(Folder.Path().string(), Secret, Error));
  EXPECT_TRUE(Contains(Error, "not a regular file")) << Error;
  // The first line, without its line end, is the secret.
  WriteSecret(Path, std::string(LoginSecret) + "\r\nsecond line\n");
  // Both characters of the "\r\n" line end must go. A "\r" left behind would become part of the
  // password and make the login fail.
  ASSERT_TRUE(ReadSecretFile(Path, Secret, Error)) << Error;
  EXPECT_EQ(Secret, LoginSecret);

  // Without a terminal and without a file the command refuses, pointing at the file option.
  const TRun R = RunPldadmin({"--user", "Admin", "user", "list"}, {}, true);
  EXPECT_EQ(R.Status, AdminExitUsage);
  EXPECT_TRUE(Contains(R.Err, "no terminal") && Contains(R.Err, "--password-file")) << R.Err;
  // A new password typed twice must match.
  const TRun Typo = RunPldadmin({"--user", "Admin", "user", "add", "bob"},
                                {LoginSecret, KeySecret, "one", "two"});
  // The four answers are used in order: login password, encryption password, new password, and its
  // repetition. "one" and "two" differ, so the command ends as a usage error.
  EXPECT_EQ(Typo.Status, AdminExitUsage);
  EXPECT_TRUE(Contains(Typo.Err, "differ")) << Typo.Err;
}

// An admin port that serves every connection: connect, enciphered login, then each request
// is noted with its parameters and answered from Replies (result 0, no parameters otherwise).
class TScriptedAdminPort {
 public:
  // The scripted answer to one request code. The defaults make a plain success without parameters,
  // which is enough for requests that only change something.
  struct TReply {
    uint16_t Result = 0;
    std::vector<TBytes> Params;
  };
  // One request as it arrived: its code and its parameters in the order they were sent, each as
  // raw bytes.
  struct TSeen {
    uint16_t Code;
    std::vector<TBytes> Params;
  };

  // The callback captures this and runs Serve on the server's thread. The lock, the replies and
  // the lists are declared before FServer, so they exist by the time that thread can start.
  explicit TScriptedAdminPort(TDataEngine& Engine)
      : FServer(Engine, [this](TFakeServer& F) { Serve(F); }) {}

  uint16_t Port() const { return FServer.Port(); }
  // Replaces an earlier reply for the same code. Replies are not used up: one stays in force for
  // later requests until it is set again.
  void SetReply(uint16_t Code, TReply Reply) {
    std::lock_guard Lock(FLock);
    FReplies[Code] = std::move(Reply);
  }
  // Hands over the noted requests and leaves the list empty, so consecutive commands in one test
  // each see just their own.
  std::vector<TSeen> Take() {
    std::lock_guard Lock(FLock);
    return std::exchange(FSeen, {});
  }
  // Returns a copy made under the lock, because the server thread may append while the caller
  // reads. Unlike Take, it keeps the list.
  std::vector<TBytes> LoginBlocks() {
    std::lock_guard Lock(FLock);
    return FLogins;
  }

 private:
  void Serve(TFakeServer& F) {
    // Built from the same secret the fixture writes to its key file. With different keys the two
    // sides could not read each other's frames.
    TCryptoContext Cipher = MakeFrameCipher(F.Engine(), KeySecret);
    while (TRawPeer* P = F.Accept()) {
      // A failed connect or login gives up this connection only, and the loop goes on to accept
      // the next one.
      if (!F.ServeConnect(*P) || !F.ServeLogin(*P, 0, &Cipher)) continue;
      {
        std::lock_guard Lock(FLock);
        // Stored as it came over the wire, still enciphered. A test must decrypt it before
        // comparing, which also shows that the login was not sent in plain text.
        FLogins.push_back(F.FLoginBlock);
      }
      for (;;) {
        const int Code = F.Next(*P, &Cipher);
        // A negative code means that no further request could be read. A logout ends the
        // connection too, and is neither noted in FSeen nor answered.
        if (Code < 0 || Code == REQUEST_LOGOUT) break;
        TSeen Seen{static_cast<uint16_t>(Code), {}};
        while (P->Frame().BytesLeft() > 0) Seen.Params.push_back(P->Frame().ReadBytes());
        // The reply is copied under the lock and sent after the lock is released, so a slow send
        // does not hold up a test calling SetReply or Take.
        TReply Reply;
        {
          std::lock_guard Lock(FLock);
          // Noted before the reply goes out. Once pldadmin has its answer and returns, Take is
          // sure to find the request, without any waiting in the tests.
          FSeen.push_back(Seen);
          if (FReplies.count(Seen.Code)) Reply = FReplies[Seen.Code];
        }
        P->SendFrame(Reply.Result, Reply.Params, 0, 43000, &Cipher);
      }
    }
  }

  // Guards FReplies, FSeen and FLogins, which the test thread and the server thread share.
  std::mutex FLock;
  std::map<uint16_t, TReply> FReplies;
  std::vector<TSeen> FSeen;
  std::vector<TBytes> FLogins;
  TFakeServer FServer;  // last: its thread goes before the state it uses
};

// Runs commands in-process against the scripted port, with all secrets coming from files in a
// temporary folder. Each test sets the replies, calls Admin, and then compares the output and the
// requests that Take returns.
class PldadminCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallClientServer();
    WriteSecret(Folder / "login", std::string(LoginSecret) + "\n");
    WriteSecret(Folder / "key", std::string(KeySecret) + "\n");
    WriteSecret(Folder / "new", std::string(NewSecret) + "\n");
  }
  // Puts the connection and login options before Command, so a test names only the command itself.
  // Every run made this way is also searched for the three secrets in both output streams.
  TRun Admin(std::vector<std::string> Command) {
    std::vector<std::string> Args = {
        "--host",     "127.0.0.1",   "--port",          std::to_string(Port.Port()),
        "--user",     "Admin",       "--password-file", Folder / "login",
        "--key-file", Folder / "key"};
    Args.insert(Args.end(), Command.begin(), Command.end());
    // Without answers any prompt is refused, so a command that ignores its secret files and asks
    // instead fails here.
    TRun R = RunPldadmin(Args);
    for (const char* Secret : {LoginSecret, KeySecret, NewSecret}) {
      EXPECT_FALSE(Contains(R.Out, Secret) || Contains(R.Err, Secret)) << Command[0];
    }
    return R;
  }

  // The order of these members matters. Port is built with E, and being declared last it is
  // destroyed first, which ends its server while the engine still exists.
  TDataEngine E;
  TTempFolder Folder;
  TScriptedAdminPort Port{E};
};

TEST_F(PldadminCommandTest, ListsPrintOneItemPerLine) {
  // The reply to a list request starts with the number of items, followed by the items themselves.
  // The count must not be printed as a line of its own.
  TBytes Count = P32(2);
  Port.SetReply(REQUEST_GETUSERNAMES, {0, {Count, PText("Admin"), PText("reader")}});
  const TRun R = Admin({"user", "list"});
  EXPECT_EQ(R.Status, AdminExitOk) << R.Err;
  EXPECT_EQ(R.Out, "Admin\nreader\n");
  const auto Seen = Port.Take();
  ASSERT_EQ(Seen.size(), 1u);
  EXPECT_EQ(Seen[0].Code, REQUEST_GETUSERNAMES);
  EXPECT_TRUE(Seen[0].Params.empty());
  // The login went enciphered with the file's password and the right user.
  ASSERT_EQ(Port.LoginBlocks().size(), 1u);
  // Works on a copy, because DecryptBuffer changes the buffer in place.
  TBytes Block = Port.LoginBlocks()[0];
  TCryptoContext Cipher = MakeFrameCipher(E, KeySecret);
  E.DecryptBuffer(Cipher, Block.data(), static_cast<uint32_t>(Block.size()));
  // Checked before the iterators below are formed. In the deciphered block the five letters of
  // "Admin" fill bytes 1 to 5 and the password starts at byte 7, so with its 15 letters the block
  // needs at least 22 bytes. It may be longer.
  ASSERT_GE(Block.size(), 7u + std::strlen(LoginSecret));
  EXPECT_EQ(std::string(Block.begin() + 1, Block.begin() + 6), "Admin");
  EXPECT_EQ(std::string(Block.begin() + 7, Block.begin() + 7 + std::strlen(LoginSecret)),
            LoginSecret);
}

TEST_F(PldadminCommandTest, ChangesSendExactlyWhatTheOptionsSay) {
  // Replies are set before the command runs. Codes lists the expected requests in order, so a
  // modification must read the item before it writes. LastParams describes only the last request,
  // and leaving it empty skips that comparison.
  struct TCase {
    std::vector<std::string> Command;
    std::vector<std::pair<uint16_t, TScriptedAdminPort::TReply>> Replies;
    std::vector<uint16_t> Codes;
    std::vector<TBytes> LastParams;
    std::string Out;
  };
  // For "user modify reader" the server reports "old", administrator 1 and limit 7. The options
  // change the first two, so "reads", 0 and the untouched 7 go back. "db add" takes the directory
  // before the description, but the request carries the description first. "db rights" prints a
  // bit without a name in hexadecimal, so 1 << 20 comes out as 0x100000 and is not dropped.
  const std::vector<TCase> Cases = {
      // A modification keeps what its options leave out, and the password stays unless asked.
      {{"user", "modify", "Admin", "--new-password-file", Folder / "new"},
       {{REQUEST_GETUSER, {0, {PText(""), PText("boss"), P8(1), P16(5)}}}},
       {REQUEST_GETUSER, REQUEST_MODIFYUSER},
       {PText("Admin"), PText(NewSecret), PText("boss"), P8(1), P16(5)},
       ""},
      {{"user", "modify", "reader", "--no-admin", "--description", "reads"},
       {{REQUEST_GETUSER, {0, {PText(""), PText("old"), P8(1), P16(7)}}}},
       {REQUEST_GETUSER, REQUEST_MODIFYUSER},
       {PText("reader"), PText(""), PText("reads"), P8(0), P16(7)},
       ""},
      {{"user", "add", "writer", "--new-password-file", Folder / "new", "--max-connections", "3"},
       {},
       {REQUEST_ADDUSER},
       {PText("writer"), PText(NewSecret), PText(""), P8(0), P16(3)},
       ""},
      {{"user", "get", "writer"},
       {{REQUEST_GETUSER, {0, {PText(""), PText("writes"), P8(0), P16(3)}}}},
       {REQUEST_GETUSER},
       {PText("writer")},
       "description=writes\nadministrator=no\nmax-connections=3\n"},
      {{"db", "add", "main", "data/main", "--description", "cases"},
       {},
       {REQUEST_ADDDB},
       {PText("main"), PText("cases"), PText("data/main")},
       ""},
      {{"db", "modify", "main", "--directory", "/srv/main"},
       {{REQUEST_GETDB, {0, {PText("cases"), PText("data/main")}}}},
       {REQUEST_GETDB, REQUEST_MODIFYDB},
       {PText("main"), PText("cases"), PText("/srv/main")},
       ""},
      {{"db", "grant", "main", "read*", "read"},
       {},
       {REQUEST_ADDDBUSER},
       {PText("main"), PText("read*"), P32(DatabaseRightRead)},
       ""},
      {{"db", "regrant", "main", "writer", "all"},
       {},
       {REQUEST_MODIFYDBUSER},
       {PText("main"), PText("writer"), P32(AllDatabaseRights)},
       ""},
      {{"db", "rights", "main", "writer"},
       {{REQUEST_GETDBUSER, {0, {P32(DatabaseRightRead | DatabaseRightInsert | (1u << 20))}}}},
       {REQUEST_GETDBUSER},
       {PText("main"), PText("writer")},
       "read\ninsert\n0x100000\n"},
      {{"db", "revoke", "main", "read*"},
       {},
       {REQUEST_DELETEDBUSER},
       {PText("main"), PText("read*")},
       ""},
      {{"proc", "grant", "recalc", "w*", "execute"},
       {},
       {REQUEST_ADDPROCUSER},
       {PText("recalc"), PText("w*"), P32(ProcedureRightExecute)},
       ""},
      {{"proc", "modify", "recalc", "--description", ""},
       {},
       {REQUEST_MODIFYPROC},
       {PText("recalc"), PText("")},
       ""},
      {{"event", "modify", "nightly", "--run", "daily", "--start-time", "03:30", "--months",
        "none"},
       {{REQUEST_GETEVENT,
         {0,
          {PText("night"), P8(3), P64(0), P64(0), P64(0), P64(0), P16(2),
           TBytes{1, 0, 0, 0, 0, 0, 1}, P8(4), P8(0), TBytes(12, 1), P64(0)}}}},
       {REQUEST_GETEVENT, REQUEST_MODIFYEVENT},
       {},
       ""},
  };
  for (const TCase& C : Cases) {
    // Replies of earlier cases stay set, so a case whose command reads something must give its own
    // reply or it gets the last one for that code.
    for (const auto& [Code, Reply] : C.Replies) Port.SetReply(Code, Reply);
    const TRun R = Admin(C.Command);
    EXPECT_EQ(R.Status, AdminExitOk) << C.Command[0] << " " << C.Command[1] << ": " << R.Err;
    EXPECT_EQ(R.Out, C.Out) << C.Command[1];
    const auto Seen = Port.Take();
    std::vector<uint16_t> Codes;
    for (const auto& S : Seen) Codes.push_back(S.Code);
    // Comparing the whole list of codes also catches a request too many, such as a read before a
    // plain add.
    EXPECT_EQ(Codes, C.Codes) << C.Command[0] << " " << C.Command[1];
    // Seen is tested first because back() on an empty list is undefined. The missing requests are
    // already reported by the comparison of the codes.
    if (!C.LastParams.empty() && !Seen.empty()) {
      EXPECT_EQ(Seen.back().Params, C.LastParams) << C.Command[0] << " " << C.Command[1];
    }
    if (C.Command[0] == "event" && !Seen.empty()) {
      // The event's other fields go back as they were; 03:30 is 0.1458333... of a day.
      const auto& P = Seen.back().Params;
      // The request is the event's name followed by the first eleven parameters of the reply, so
      // each index is one higher than in the reply. The reply's twelfth parameter, the time of the
      // last run, is not sent back.
      ASSERT_EQ(P.size(), 12u);
      EXPECT_EQ(P[1], PText("night"));
      // "daily" is sent as 2 and replaces the 3 the server reported.
      EXPECT_EQ(P[2], P8(2));
      // The time travels as the 8 raw bytes of a double. They are copied out because the byte
      // buffer need not be aligned for a double.
      double Start = 0;
      std::memcpy(&Start, P[5].data(), 8);
      EXPECT_DOUBLE_EQ(Start, 3.5 / 24);
      // One byte per day from Sunday to Saturday. No option named the week days, so the reply's
      // Sunday and Saturday must come back unchanged.
      EXPECT_EQ(P[8], (TBytes{1, 0, 0, 0, 0, 0, 1}));
      EXPECT_EQ(P[9], P8(4));
      // "none" clears the months: the reply had all twelve set, and twelve zero bytes must go out,
      // not an empty parameter.
      EXPECT_EQ(P[11], TBytes(12, 0));
    }
  }
}

TEST_F(PldadminCommandTest, EventFieldsPrintOneEach) {
  // Dates are counted in days, with the time of day as the fraction. 46000 prints as 2025-12-09,
  // 0.25 is six hours and prints as 06:00:00, and 46001.5 is noon one day after 46000. The zeros
  // sent for the end date and the end time print as empty values.
  double Date = 46000, Time = 0.25, Last = 46001.5;
  TBytes D(8), T(8), L(8);
  std::memcpy(D.data(), &Date, 8);
  std::memcpy(T.data(), &Time, 8);
  std::memcpy(L.data(), &Last, 8);
  TBytes Months(12, 0);
  // The first and the last byte are set, so an index that is off by one would show up as a wrong
  // or missing month.
  Months[0] = Months[11] = 1;
  Port.SetReply(REQUEST_GETEVENT, {0,
                                   {PText("nightly"), P8(3), D, P64(0), T, P64(0), P16(2),
                                    TBytes{1, 0, 0, 0, 0, 0, 1}, P8(15), P8(2), Months, L}});
  const TRun R = Admin({"event", "get", "nightly"});
  EXPECT_EQ(R.Status, AdminExitOk) << R.Err;
  EXPECT_EQ(R.Out,
            "description=nightly\nrun=weekly\nstart-date=2025-12-09\nend-date=\n"
            "start-time=06:00:00\nend-time=\ninterval=2\nweek-days=sun,sat\nmonth-day=15\n"
            "ordinal-week-day=2\nmonths=jan,dec\nlast-run=2025-12-10 12:00:00\n");
}

TEST_F(PldadminCommandTest, ServerRefusalPrintsTheEngineMessageAndExitsOne) {
  // Starts from the server's usual list of error parameters and fills slot 1 with the database
  // name, which the message text then quotes.
  std::vector<TBytes> Context = ErrorContext();
  Context[1] = PText("main");
  Port.SetReply(REQUEST_ADDDB, {PELDAN_REMOTEDUPDB, Context});
  const TRun R = Admin({"db", "add", "main", "data/main"});
  EXPECT_EQ(R.Status, AdminExitFailed);
  EXPECT_TRUE(Contains(R.Err, "11295") && Contains(R.Err, "The database 'main' already exists"))
      << R.Err;
  // The command line was correct, so the usage text would only hide the server's message.
  EXPECT_FALSE(Contains(R.Err, "usage:")) << "a refusal is no usage error";
  EXPECT_TRUE(R.Out.empty());
  // No server at all: the connection error, also status 1.
  const TRun Down = RunPldadmin({"--port", "1", "--user", "Admin", "--password-file",
                                 Folder / "login", "--key-file", Folder / "key", "user", "list"});
  // This run goes through RunPldadmin directly, because Admin would pass the scripted port's
  // number.
  EXPECT_EQ(Down.Status, AdminExitFailed);
  EXPECT_TRUE(Contains(Down.Err, "11280")) << Down.Err;
}

// ---- the program against real servers

constexpr const char* AdminSecret = "adm-Secret-4471";
constexpr const char* FrameSecret = "frame-Secret-9930";

// Runs Args in Cwd with HOME set; stdout and stderr are kept. -1 when it did not end in time.
int RunProgram(const std::vector<std::string>& Args, const std::string& Cwd,
               const std::string& Home, std::string& Out, std::string& Err) {
  // Numbers the output files, so that successive runs in the same home folder do not share a name.
  static int Serial = 0;
  // The files go under Home and not under Cwd, because a test later checks that pldadmin left its
  // working folder empty.
  const std::string Base = Home + "/.run" + std::to_string(++Serial);
  const pid_t Pid = ::fork();
  if (Pid < 0) return -1;
  // The child leaves only through execv or _exit. A normal exit would run the test program's exit
  // handlers and flush its copied buffers a second time.
  if (Pid == 0) {
    if (::chdir(Cwd.c_str()) != 0) ::_exit(127);
    ::setenv("HOME", Home.c_str(), 1);
    const int O = ::open((Base + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int E = ::open((Base + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Standard input is empty, so a program that reads it gets an end of file at once instead of
    // waiting for the person running the tests.
    const int Null = ::open("/dev/null", O_RDONLY);
    if (O < 0 || E < 0 || Null < 0) ::_exit(127);
    ::dup2(O, 1);
    ::dup2(E, 2);
    ::dup2(Null, 0);
    // execv wants an array of writable pointers that ends with a null one. They point into the
    // strings of Args, which live on in the child until the program is replaced. execv does not
    // search PATH, so Args[0] must be a path.
    std::vector<char*> Argv;
    for (const std::string& A : Args) Argv.push_back(const_cast<char*>(A.c_str()));
    Argv.push_back(nullptr);
    ::execv(Argv[0], Argv.data());
    ::_exit(127);
  }
  int Status = 0;
  // The steady clock keeps the 60 seconds independent of changes to the system time.
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // WNOHANG returns at once while the child runs, which lets the loop watch the deadline between
  // short sleeps. A plain wait could hang the whole test run.
  while (::waitpid(Pid, &Status, WNOHANG) != Pid) {
    if (std::chrono::steady_clock::now() > Deadline) {
      ::kill(Pid, SIGKILL);
      ::waitpid(Pid, &Status, 0);
      // The killed child was waited for first, so no zombie remains. Out and Err keep what the
      // caller had in them.
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Out = testing_pldsrvr::ReadFile(Base + ".out");
  Err = testing_pldsrvr::ReadFile(Base + ".err");
  std::filesystem::remove(Base + ".out");
  std::filesystem::remove(Base + ".err");
  // A program ended by a signal gives 128 plus the signal number, as shells report it. SIGKILL,
  // for example, gives 137, which cannot be mistaken for one of pldadmin's own statuses.
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
}

// Runs the real pldadmin against a real server process. The folder srv holds the server's files,
// home the secret files and captured output, and cwd is where pldadmin runs. A test calls Start
// before Admin, since Start finds out the port that Admin uses.
class PldadminServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* Dir : {"srv", "home", "cwd"})
      std::filesystem::create_directories(Folder.Path() / Dir);
  }
  // Also runs after a failed assertion, so no server process outlives its test.
  void TearDown() override { Server.Kill(); }

  std::string Srv(const std::string& Name = "") const { return Folder / ("srv/" + Name); }
  std::string Home(const std::string& Name = "") const { return Folder / ("home/" + Name); }

  // A fresh server on free loopback ports; Settings are added to the test's base settings.
  void Start(const std::string& Settings) {
    // Port 0 lets the system choose free ports, so tests can run side by side. The server writes
    // the chosen numbers to its port file, which is read back below.
    testing_pldsrvr::WriteFile(Srv("server.conf"),
                               "MainAddress=127.0.0.1\nMainPort=0\nAdminAddress=127.0.0.1\n"
                               "AdminPort=0\nPasswordHashIterations=2\nPortFile=ports\n" +
                                   Settings,
                               0600);
    // After a restart the old port file would still be there. It has to go before the new server
    // starts, or ReadPorts could return the ports of the earlier one.
    std::filesystem::remove(Srv("ports"));
    ASSERT_TRUE(Server.Start({PLDSRVR_PROGRAM, "--config", Srv("server.conf")}, Srv("stderr")));
    // Only the admin port is kept in the fixture. A test that needs the main port reads the port
    // file again.
    uint16_t Main = 0;
    ASSERT_TRUE(testing_pldsrvr::ReadPorts(Srv("ports"), Main, AdminPort))
        << testing_pldsrvr::ReadFile(Srv("stderr"));
  }

  // pldadmin as its own process, logged in with the files under home.
  int Admin(const std::string& User, const std::string& Login, std::vector<std::string> Command,
            std::string* Output = nullptr) {
    // AdminPort and KeyFile are read at each call, so a restarted server or a different key file
    // takes effect with the next command.
    std::vector<std::string> Args = {PLDADMIN_PROGRAM, "--port",     std::to_string(AdminPort),
                                     "--user",         User,         "--password-file",
                                     Home(Login),      "--key-file", Home(KeyFile)};
    Args.insert(Args.end(), Command.begin(), Command.end());
    std::string Out, Err;
    const int Status = RunProgram(Args, Folder / "cwd", Home(), Out, Err);
    // Collects both streams of every run for the later search for secrets. Output receives
    // standard output alone, and Errors grows only when a run fails, so it must be cleared after
    // an expected failure before it can again show that nothing went wrong.
    Outputs += Out + Err;
    if (Output) *Output = Out;
    if (Status != 0) Errors += Err;
    return Status;
  }

  testing_files::TTempFolder Folder;
  testing_pldsrvr::TProcess Server;
  uint16_t AdminPort = 0;
  // A name relative to home. The test of the README commands points it at the key file its script
  // creates.
  std::string KeyFile = "key";
  std::string Outputs, Errors;
};

TEST_F(PldadminServerTest, FreshServerGetsUsersDatabaseAndRightsThatOutliveAKill) {
  Start(std::string("DefaultAdminPassword=") + AdminSecret + "\nEncryptionPassword=" + FrameSecret +
        "\n");
  testing_pldsrvr::WriteFile(Home("admin"), std::string(AdminSecret) + "\n");
  testing_pldsrvr::WriteFile(Home("key"), std::string(FrameSecret) + "\n");
  // Everything that may not appear in any output or server file, gathered in one list so that the
  // search at the end misses none.
  const std::vector<std::string> Secrets = {AdminSecret, FrameSecret, "writer-Secret-1",
                                            "reader-Secret-2", "admin-New-Secret-3"};
  testing_pldsrvr::WriteFile(Home("writer"), Secrets[2] + "\n");
  testing_pldsrvr::WriteFile(Home("reader"), Secrets[3] + "\n");
  testing_pldsrvr::WriteFile(Home("admin.new"), Secrets[4] + "\n");
  // Shows that the server really starts without saved settings, so what the second start finds can
  // only come from the commands below.
  ASSERT_FALSE(std::filesystem::exists(Srv("pldsrvr.scf")));

  std::string Out;
  ASSERT_EQ(Admin("Admin", "admin", {"user", "list"}, &Out), 0) << Errors;
  EXPECT_EQ(Out, "Admin\n");
  EXPECT_EQ(
      Admin("Admin", "admin", {"user", "add", "writer", "--new-password-file", Home("writer")}), 0);
  EXPECT_EQ(
      Admin("Admin", "admin", {"user", "add", "reader", "--new-password-file", Home("reader")}), 0);
  EXPECT_EQ(Admin("Admin", "admin", {"db", "add", "main", "data/main"}), 0);
  EXPECT_TRUE(std::filesystem::is_directory(Srv("data/main"))) << "the server makes the folder";
  EXPECT_EQ(Admin("Admin", "admin", {"db", "grant", "main", "writer", "all"}), 0);
  EXPECT_EQ(Admin("Admin", "admin", {"db", "grant", "main", "reader", "read"}), 0);
  // Must be the last change of this part, because the login file "admin" stops working as soon as
  // it succeeds.
  EXPECT_EQ(Admin("Admin", "admin",
                  {"user", "modify", "Admin", "--new-password-file", Home("admin.new")}),
            0);
  EXPECT_TRUE(Errors.empty()) << Errors;
  // Killed right after the last reply: every change must already be on disk.
  Server.Kill();

  Start(std::string("DefaultAdminPassword=") + AdminSecret + "\nEncryptionPassword=" + FrameSecret +
        "\n");
  // The setting DefaultAdminPassword still names the old password, yet logging in with it fails.
  // The saved password takes precedence over the setting after a restart.
  EXPECT_EQ(Admin("Admin", "admin", {"user", "list"}), AdminExitFailed) << "the old password";
  EXPECT_TRUE(Contains(Errors, "11287")) << Errors;
  // Drops the expected refusal, so a failing Check prints only its own errors.
  Errors.clear();
  // Logs in with the new password, runs one command and compares its complete standard output, so
  // extra lines count as failures too.
  const auto Check = [&](std::vector<std::string> Command, const std::string& Want) {
    std::string Got;
    EXPECT_EQ(Admin("Admin", "admin.new", Command, &Got), 0) << Errors;
    EXPECT_EQ(Got, Want) << Command[0] << " " << Command[1];
  };
  // The names come out sorted: "writer" was added before "reader" but is listed after it.
  Check({"user", "list"}, "Admin\nreader\nwriter\n");
  Check({"user", "get", "Admin"},
        "description=Default Administrator - For security reasons please "
        "remove after establishing existing users and administrators\n"
        "administrator=yes\nmax-connections=100\n");
  // No limit was given when this user was added, so 100 is the default.
  Check({"user", "get", "reader"}, "description=\nadministrator=no\nmax-connections=100\n");
  Check({"db", "list"}, "main\n");
  Check({"db", "get", "main"}, "description=\ndirectory=data/main\n");
  Check({"db", "users", "main"}, "reader\nwriter\n");
  Check({"db", "rights", "main", "reader"}, "read\n");
  Check({"db", "rights", "main", "writer"},
        "read\ninsert\nupdate\ndelete\ncreate\nalter\ndrop\nrename\nmaintain\nbackup\n"
        "restore\n");
  // A second add is refused with the server's message and changes nothing.
  EXPECT_EQ(Admin("Admin", "admin.new", {"db", "add", "main", "elsewhere"}), AdminExitFailed);
  EXPECT_TRUE(Contains(Errors, "The database 'main' already exists")) << Errors;
  // A regular stop this time. Waiting for its end before the log is read makes sure the server has
  // finished writing.
  Server.Signal(SIGTERM);
  EXPECT_EQ(Server.Wait(), 0);

  // No secret in anything the programs printed or the server wrote, and pldadmin writes nothing.
  const std::string Log =
      testing_pldsrvr::ReadFile(Srv("pldsrvr.log")) + testing_pldsrvr::ReadFile(Srv("stderr"));
  // Without this check an empty or missing log would make the search below succeed without having
  // looked at anything.
  ASSERT_FALSE(Log.empty());
  for (const std::string& Secret : Secrets) {
    EXPECT_FALSE(Contains(Log, Secret)) << Secret;
    EXPECT_FALSE(Contains(Outputs, Secret)) << Secret;
    EXPECT_FALSE(Contains(testing_pldsrvr::ReadFile(Srv("pldsrvr.scf")), Secret)) << Secret;
  }
  EXPECT_TRUE(std::filesystem::is_empty(Folder / "cwd"));
}

TEST_F(PldadminServerTest, PrintsSessionsDisconnectsOneAndReadsTheLog) {
  Start(std::string("DefaultAdminPassword=") + AdminSecret + "\nEncryptionPassword=" + FrameSecret +
        "\nDescription=Kanda cases\n");
  testing_pldsrvr::WriteFile(Home("admin"), std::string(AdminSecret) + "\n");
  testing_pldsrvr::WriteFile(Home("key"), std::string(FrameSecret) + "\n");
  uint16_t Main = 0, Unused = 0;
  // Start kept only the admin port, and the client below needs the main one.
  ASSERT_TRUE(testing_pldsrvr::ReadPorts(Srv("ports"), Main, Unused));
  testing_server::TTestClient Client(GetEngine(), FrameSecret);
  ASSERT_TRUE(Client.Connect(Main));
  ASSERT_EQ(Client.ConnectParams(), 0);
  ASSERT_EQ(Client.Login("Admin", AdminSecret), 0);
  // The handle identifies this client's session in the listing and in the commands that act on it.
  const std::string Handle = std::to_string(Client.Handle);
  const auto Lines = [](const std::string& Text) {
    std::vector<std::string> Out;
    std::istringstream In(Text);
    for (std::string L; std::getline(In, L);) Out.push_back(L);
    return Out;
  };

  std::string Out;
  ASSERT_EQ(Admin("Admin", "admin", {"sessions"}, &Out), 0) << Errors;
  // Only the client's session is listed. The connection pldadmin itself makes through the admin
  // port does not appear.
  ASSERT_EQ(Lines(Out).size(), 1u) << Out;
  // rfind with position 0 tests whether the text starts with the given part. The fields are
  // separated by tabs, and only the predictable ones are compared.
  EXPECT_EQ(Out.rfind(Handle + "\tAdmin\t127.0.0.1\t127.0.0.1\tconnected\tplain\t", 0), 0u) << Out;
  ASSERT_EQ(Admin("Admin", "admin", {"session", "disconnect", Handle}), 0) << Errors;
  // The client must see its connection closed, which shows that the server ended it and did not
  // merely mark it in its list.
  EXPECT_TRUE(Client.Peer().SeesClose());
  ASSERT_EQ(Admin("Admin", "admin", {"sessions"}, &Out), 0);
  // A disconnected session stays in the list as dead, with its first address field empty. It takes
  // "session remove" to ask for its removal.
  EXPECT_EQ(Out.rfind(Handle + "\tAdmin\t\t127.0.0.1\tdead\t", 0), 0u) << Out;
  // 4000000000 still fits 32 bits, so it passes the argument check and is refused because no such
  // session exists. The handle "x1" further down is no number and gives the usage status instead.
  EXPECT_EQ(Admin("Admin", "admin", {"session", "remove", "4000000000"}), AdminExitFailed);
  EXPECT_TRUE(Contains(Errors, "no session with the handle 4000000000")) << Errors;
  Errors.clear();
  // The dead session still counts under "sessions" but no longer under "connected".
  ASSERT_EQ(Admin("Admin", "admin", {"info"}, &Out), 0);
  for (const char* Field :
       {"description=Kanda cases\n", "main-address=127.0.0.1\n", "sessions=1\n", "connected=0\n"})
    EXPECT_TRUE(Contains(Out, Field)) << Field << " in " << Out;
  EXPECT_TRUE(Contains(Out, "main-port=" + std::to_string(Main) + "\n")) << Out;

  // The log from its first record, numbered in order, and from a later one.
  ASSERT_EQ(Admin("Admin", "admin", {"log"}, &Out), 0) << Errors;
  const std::vector<std::string> All = Lines(Out);
  // With at least four records, asking for the log from record 3 is sure to have something to
  // print, and front() below is valid.
  ASSERT_GE(All.size(), 4u);
  for (std::size_t I = 0; I < All.size(); ++I)
    EXPECT_EQ(All[I].rfind(std::to_string(I + 1) + "\t", 0), 0u) << All[I];
  EXPECT_TRUE(Contains(Out, "\tConnection accepted\t")) << Out;
  ASSERT_EQ(Admin("Admin", "admin", {"log", "--from", "3"}, &Out), 0);
  EXPECT_EQ(Lines(Out).front().rfind("3\t", 0), 0u) << Out;

  ASSERT_EQ(Admin("Admin", "admin", {"config", "set", "--connection-timeout", "10"}, &Out), 0);
  // 10 was asked for and 60 is printed: the command shows the value the server really uses, and
  // still exits with 0.
  EXPECT_TRUE(Contains(Out, "connection-timeout=60\n")) << Out;
  ASSERT_EQ(Admin("Admin", "admin", {"server", "stop"}), 0) << Errors;
  // The admin port still answers after "server stop", which is what makes the later "server start"
  // possible.
  ASSERT_EQ(Admin("Admin", "admin", {"server", "uptime"}, &Out), 0);
  EXPECT_EQ(Out, "stopped\n");
  ASSERT_EQ(Admin("Admin", "admin", {"server", "start"}), 0) << Errors;
  ASSERT_EQ(Admin("Admin", "admin", {"server", "uptime"}, &Out), 0);
  EXPECT_NE(Out, "stopped\n");
  EXPECT_EQ(Admin("Admin", "admin", {"session", "disconnect", "x1"}), AdminExitUsage);
  Server.Signal(SIGTERM);
  EXPECT_EQ(Server.Wait(), 0);
}

// The README's administration commands, run as written from a repository root against a fresh
// server with the shipped passwords. Only the port differs: the test's server takes a free one.
TEST_F(PldadminServerTest, ReadmeCommandsRunAsWritten) {
  const std::string Readme = testing_pldsrvr::ReadFile(PLDADMIN_README);
  const std::size_t Section = Readme.find("\n## Administering the server\n");
  ASSERT_NE(Section, std::string::npos);
  // The search begins one character on, so it cannot find the section's own heading. Deeper
  // headings such as "\n### " do not match and stay part of the section.
  const std::size_t End = Readme.find("\n## ", Section + 1);
  const std::string Text = Readme.substr(Section, End == std::string::npos ? End : End - Section);
  EXPECT_TRUE(Contains(Text, "AdminAddress=127.0.0.1"));
  const std::string Program = "build/engine/server/pldadmin/pldadmin ";
  std::string Script;
  for (std::size_t At = Text.find("```sh\n"); At != std::string::npos;
       At = Text.find("```sh\n", At)) {
    // Skips the six characters of the opening fence, three backquotes, "sh" and the line end, so
    // At stands on the first command.
    At += 6;
    const std::size_t Close = Text.find("```", At);
    ASSERT_NE(Close, std::string::npos);
    // The text up to the closing fence includes its last line end, so the blocks join without
    // running two commands together.
    Script += Text.substr(At, Close - At);
    // Moves past the closing fence, so the next search starts in the text after this block.
    At = Close + 3;
  }
  // If the README changed so that no command was found, an empty script would run without errors
  // and the test would prove nothing.
  ASSERT_TRUE(Contains(Script, Program));

  Start("");
  // The replacement begins with Program itself. The search therefore has to continue after the
  // whole replacement, or it would find the same place again and never end.
  const std::string WithPort = Program + "--port " + std::to_string(AdminPort) + " ";
  for (std::size_t At = Script.find(Program); At != std::string::npos;
       At = Script.find(Program, At + WithPort.size()))
    Script.replace(At, Program.size(), WithPort);
  const std::filesystem::path Root = Folder.Path() / "repo";
  std::filesystem::create_directories(Root / "build/engine/server/pldadmin");
  std::filesystem::copy_file(PLDADMIN_PROGRAM, Root / "build/engine/server/pldadmin/pldadmin");
  testing_pldsrvr::WriteFile(Home("script.sh"), Script, 0600);

  std::string Out, Err;
  // "-e" stops the script at the first command that fails and passes on its status, so a failure
  // in the middle is not covered up by a later success. Home becomes HOME, which is where "~" in
  // the script leads.
  const int Status =
      RunProgram({"/bin/sh", "-e", Home("script.sh")}, Root.string(), Home(), Out, Err);
  EXPECT_EQ(Status, 0) << Err << "\n" << Out;
  EXPECT_TRUE(Err.empty()) << Err;
  EXPECT_TRUE(std::filesystem::is_directory(Srv("data/main")));
  // The last step removed the default administrator in favour of "chief".
  KeyFile = ".pldadmin/key";
  std::string Users;
  // Logs in with the files the script itself stored under home, which shows that they are usable
  // as they were written.
  EXPECT_EQ(Admin("chief", ".pldadmin/chief", {"user", "list"}, &Users), 0) << Errors;
  EXPECT_EQ(Users, "chief\nreader\nwriter\n");
  std::string Rights;
  // The right was granted to the pattern "read*", so it is looked up under that text and not under
  // a user's name.
  EXPECT_EQ(Admin("chief", ".pldadmin/chief", {"db", "rights", "main", "read*"}, &Rights), 0);
  EXPECT_EQ(Rights, "read\n");
  EXPECT_FALSE(Contains(Out, "KXRopel")) << "passwords are never shown";
}

// Typed at a terminal, the passwords are read with echo off: the terminal shows the prompts and
// the result, never what was typed.
TEST_F(PldadminServerTest, TerminalPromptsDoNotEchoThePasswords) {
  Start(std::string("DefaultAdminPassword=") + AdminSecret + "\nEncryptionPassword=" + FrameSecret +
        "\n");
  // The test's side of the terminal. The functions below share it, and each Spawn overwrites it,
  // so the old one has to be closed before the next start.
  int Master = -1;
  const auto Spawn = [&] {
    // forkpty makes the new terminal the child's controlling terminal, which is where the password
    // prompt reads. RunProgram cannot be used here, since it connects standard input to /dev/null.
    const pid_t Pid = ::forkpty(&Master, nullptr, nullptr, nullptr);
    if (Pid == 0) {
      const std::string Port = std::to_string(AdminPort);
      ::execl(PLDADMIN_PROGRAM, PLDADMIN_PROGRAM, "--port", Port.c_str(), "--user", "Admin", "user",
              "list", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return Pid;
  };
  const auto Reap = [](pid_t Pid, int& Status) {
    // 2000 rounds of 10 ms give the program about 20 seconds before it is killed and reported as
    // not ended.
    for (int I = 0; I < 2000; ++I) {
      if (::waitpid(Pid, &Status, WNOHANG) == Pid) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(Pid, SIGKILL);
    ::waitpid(Pid, &Status, 0);
    return false;
  };
  const pid_t Pid = Spawn();
  ASSERT_GE(Pid, 0);
  // Collects everything shown since the start of the program. ReadUntil does not remove what it
  // found, so the whole text can be searched for passwords at the end.
  std::string Screen;
  // Reads what the terminal shows until Want appears (or the program ends); bounded.
  const auto ReadUntil = [&](const std::string& Want) {
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!Contains(Screen, Want) && std::chrono::steady_clock::now() < Deadline) {
      pollfd P{Master, POLLIN, 0};
      // A timeout of 100 ms only leads back to the check of the deadline. Without it, a silent
      // program would block the read for good.
      if (::poll(&P, 1, 100) <= 0) continue;
      char Buffer[256];
      const ssize_t N = ::read(Master, Buffer, sizeof Buffer);
      // On Linux, reading this side fails once the program has closed the terminal, so an error
      // here is the normal end of the output.
      if (N <= 0) return false;
      Screen.append(Buffer, static_cast<std::size_t>(N));
    }
    return Contains(Screen, Want);
  };
  const auto Type = [&](const std::string& Line) {
    EXPECT_EQ(::write(Master, Line.data(), Line.size()), static_cast<ssize_t>(Line.size()));
  };
  // The password is typed only after the prompt is seen. Typed earlier, while echo was still on,
  // the terminal itself would show it and the check below would fail.
  EXPECT_TRUE(ReadUntil("Password for Admin: ")) << Screen;
  Type(std::string(AdminSecret) + "\n");
  EXPECT_TRUE(ReadUntil("Encryption password: ")) << Screen;
  Type(std::string(FrameSecret) + "\n");
  // The terminal turns "\n" into "\r\n". Including the line end also keeps this from matching the
  // "Admin" inside the first prompt.
  EXPECT_TRUE(ReadUntil("Admin\r\n")) << Screen;
  ReadUntil("\x04never");  // the rest, until the program closes the terminal
  int Status = 0;
  // Called after the output has been read to its end, so the program cannot be stuck writing to a
  // full terminal while the test waits for it.
  const bool Ended = Reap(Pid, Status);
  ::close(Master);
  EXPECT_TRUE(Ended && WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << Screen;
  EXPECT_FALSE(Contains(Screen, AdminSecret)) << Screen;
  EXPECT_FALSE(Contains(Screen, FrameSecret)) << Screen;

  // Ctrl+C at the prompt ends the program and gives the terminal its echo back.
  Screen.clear();
  // Screen had to be emptied first: the prompt of the first run would otherwise satisfy ReadUntil
  // at once, before this program had turned echo off.
  const pid_t Interrupted = Spawn();
  ASSERT_GE(Interrupted, 0);
  EXPECT_TRUE(ReadUntil("Password for Admin: ")) << Screen;
  termios Mode{};
  // On Linux both sides of such a terminal share one set of modes, so the test can see from its
  // own side what the program has set.
  ASSERT_EQ(::tcgetattr(Master, &Mode), 0);
  EXPECT_EQ(Mode.c_lflag & ECHO, 0u) << "echo is off while the password is typed";
  // The character for Ctrl+C. The terminal turns it into SIGINT for the program instead of passing
  // it on as input.
  Type("\x03");
  EXPECT_TRUE(Reap(Interrupted, Status));
  // The program must end through the signal itself and not through an exit status, so that a
  // calling shell can tell it was interrupted.
  EXPECT_TRUE(WIFSIGNALED(Status) && WTERMSIG(Status) == SIGINT);
  ASSERT_EQ(::tcgetattr(Master, &Mode), 0);
  EXPECT_NE(Mode.c_lflag & ECHO, 0u) << "echo is back";
  ::close(Master);
}

}  // namespace
}  // namespace peldan

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Returns nonzero when a test fails, which is how the build's test runner learns of it.
  return RUN_ALL_TESTS();
}
