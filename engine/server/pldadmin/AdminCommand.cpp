/*
 * Turns a list of command-line words into one administration request to a server and writes the
 * answer as plain text lines. RunAdminCommand reads the connection options, finds the command in a
 * static table, splits and checks the command's arguments and collects the secrets. Only then does
 * it open the client and run the table entry's function, which works through a shared context.
 * Wrong arguments are thrown as TUsageError and other failures as standard exceptions; both end in
 * RunAdminCommand, which chooses the exit code. Passwords come from a file or from the terminal
 * with echo turned off, and they have to be collected before the connection opens.
 */
#include "engine/server/pldadmin/AdminCommand.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include "engine/server/AdminClient.h"
#include "engine/server/Configuration.h"
#include "engine/storage/DataEngine.h"
#include "engine/storage/EngineErrors.h"
#include "engine/support/DateTime.h"

namespace peldan {

namespace {

// Limits the whole file, although only its first line is used; the password on that line has its
// own limit, MaxShortStringLength.
constexpr std::size_t MaxSecretFileSize = 4096;

// Overwrites a secret before its memory is given back.
void Wipe(std::string& Secret) {
  // The fill has to come before clear(): once the size is 0 the range is empty and nothing would
  // be overwritten.
  std::fill(Secret.begin(), Secret.end(), '\0');
  Secret.clear();
}

// Not derived from std::exception, so RunAdminCommand can tell a mistake in the arguments from a
// failed operation: this one prints the usage text and gives AdminExitUsage.
struct TUsageError {
  std::string Message;
};

// Being noreturn, it lets a function that returns a value end in a call to it without a return
// statement after it.
[[noreturn]] void Usage(const std::string& Message) {
  throw TUsageError{Message};
}

// ---- values

bool ParseUnsigned(const std::string& Text, uint64_t Max, uint64_t& Value) {
  // Ten digits are enough for the largest limit in use, 4294967295, and at most make 9999999999,
  // so the sum below cannot overflow 64 bits. Leading zeros count toward the ten.
  if (Text.empty() || Text.size() > 10) return false;
  Value = 0;
  for (char C : Text) {
    // Signs, blanks and hexadecimal letters all end here, so "-1" and "+1" are refused rather than
    // converted.
    if (C < '0' || C > '9') return false;
    Value = Value * 10 + static_cast<uint64_t>(C - '0');
  }
  // The range test comes last, on the full value: with Max 65535, "65536" passes the digit loop
  // and is refused here.
  return Value <= Max;
}

// The result never exceeds Max, which is what makes the narrowing casts at the callers lossless; a
// caller must pass a Max that fits its target type.
uint64_t Number(const std::string& Option, const std::string& Text, uint64_t Max) {
  uint64_t Value = 0;
  if (!ParseUnsigned(Text, Max, Value))
    Usage(Option + " takes a whole number from 0 to " + std::to_string(Max));
  return Value;
}

// The position is the bit number sent to the server: "read" is bit 0 and "restore" bit 10.
// Reordering or inserting names would change which rights a command grants, so the order is part
// of the meaning.
const std::array<const char*, 11> DatabaseRightNames = {"read",     "insert", "update", "delete",
                                                        "create",   "alter",  "drop",   "rename",
                                                        "maintain", "backup", "restore"};
const std::array<const char*, 1> ProcedureRightNames = {"execute"};
// The position is the index into the event's WeekDays flags, so sun is 0 and sat is 6.
const std::array<const char*, 7> WeekDayNames = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
const std::array<const char*, 12> MonthNames = {"jan", "feb", "mar", "apr", "may", "jun",
                                                "jul", "aug", "sep", "oct", "nov", "dec"};
// The position is the RunKind value stored in an event, from 0 for once to 4 for monthly.
const std::array<const char*, 5> RunKindNames = {"once", "hourly", "daily", "weekly", "monthly"};

// Empty items are kept, so the callers can refuse them: "a,,b" gives "a", "" and "b", and an empty
// text gives one empty item, not an empty list.
std::vector<std::string> SplitCommas(const std::string& Text) {
  std::vector<std::string> Items;
  std::size_t Start = 0;
  for (;;) {
    const std::size_t Comma = Text.find(',', Start);
    Items.push_back(
        Text.substr(Start, Comma == std::string::npos ? std::string::npos : Comma - Start));
    if (Comma == std::string::npos) return Items;
    Start = Comma + 1;
  }
}

// A comma list of names from Names as bits (bit I for Names[I]); "all" and "none" as well.
template <std::size_t N>
uint32_t ParseBits(const std::string& What, const std::string& Text,
                   const std::array<const char*, N>& Names) {
  // With the 11 database rights this is (1 << 11) - 1 = 0x7FF. The words "all" and "none" count
  // only as the whole text; inside a list they are unknown names.
  if (Text == "all") return (1u << N) - 1;
  if (Text == "none") return 0;
  uint32_t Bits = 0;
  for (const std::string& Item : SplitCommas(Text)) {
    std::size_t I = 0;
    while (I < N && Item != Names[I]) ++I;
    // An empty item matches no name and ends here too, so an empty text is an error and "none" is
    // the way to ask for zero bits.
    if (I == N) {
      std::string Known;
      for (const char* Name : Names) Known += std::string(Known.empty() ? "" : ",") + Name;
      Usage(What + " are a comma list of " + Known + ", or all, or none");
    }
    // A name given twice sets the same bit again and does no harm. For example, "read,delete" sets
    // bits 0 and 3, which is 9.
    Bits |= 1u << I;
  }
  return Bits;
}

// The reverse of ParseBits, with names in table order whatever order they were typed in. Zero bits
// give an empty list, not "none".
template <std::size_t N>
std::vector<std::string> BitNames(uint32_t Bits, const std::array<const char*, N>& Names) {
  std::vector<std::string> Out;
  for (std::size_t I = 0; I < N; ++I)
    if (Bits & (1u << I)) Out.emplace_back(Names[I]);
  // Bits this program has no name for still show, so nothing is hidden.
  const uint32_t Unknown = N >= 32 ? 0 : Bits & ~((1u << N) - 1);
  // The unnamed bits are shown together as one hexadecimal item: with 11 names, 0x801 gives "read"
  // and "0x800".
  if (Unknown)
    Out.push_back("0x" + [&] {
      // Eight digits for 32 bits and the terminating zero.
      char Hex[9];
      std::snprintf(Hex, sizeof Hex, "%X", Unknown);
      return std::string(Hex);
    }());
  return Out;
}

std::string JoinCommas(const std::vector<std::string>& Items) {
  std::string Out;
  for (const std::string& I : Items) Out += (Out.empty() ? "" : ",") + I;
  return Out;
}

// Sets every flag, to false as well as to true, so the list replaces the earlier selection instead
// of adding to it. "mon,fri" gives bits 1 and 5, so WeekDays[1] and WeekDays[5] are true and the
// other five false.
template <std::size_t N>
void ParseFlags(const std::string& Option, const std::string& Text,
                const std::array<const char*, N>& Names, std::array<bool, N>& Flags) {
  const uint32_t Bits = ParseBits(Option + " values", Text, Names);
  for (std::size_t I = 0; I < N; ++I) Flags[I] = (Bits >> I) & 1u;
}

// Goes through a bit mask to reuse BitNames; when no flag is set the result is an empty text.
template <std::size_t N>
std::string FlagNames(const std::array<bool, N>& Flags, const std::array<const char*, N>& Names) {
  uint32_t Bits = 0;
  for (std::size_t I = 0; I < N; ++I)
    if (Flags[I]) Bits |= 1u << I;
  return JoinCommas(BitNames(Bits, Names));
}

// Dates as YYYY-MM-DD and times as HH:MM[:SS]; the empty text is 0 both ways.
TDateTime ParseDate(const std::string& Option, const std::string& Text) {
  if (Text.empty()) return 0;
  int Y = 0, M = 0, D = 0;
  char Tail = 0;
  int32_t Day = 0;
  // Exactly three conversions must succeed; the trailing %c would make a fourth if a character
  // were left over. The length forces leading zeros, and both tests are needed: "2024-02-1x" has
  // ten characters but yields four conversions. Whether the day exists is left to TryEncodeDate.
  if (Text.size() != 10 || std::sscanf(Text.c_str(), "%4d-%2d-%2d%c", &Y, &M, &D, &Tail) != 3 ||
      !TryEncodeDate(Y, M, D, Day))
    Usage(Option + " takes a date as YYYY-MM-DD");
  // kDateDelta moves between the day count of TryEncodeDate and the day zero of TDateTime;
  // FormatDate adds it back.
  return static_cast<TDateTime>(Day - kDateDelta);
}

TDateTime ParseTime(const std::string& Option, const std::string& Text) {
  if (Text.empty()) return 0;
  int H = 0, M = 0, S = 0;
  char Tail = 0;
  int32_t MSecs = 0;
  const int Got = std::sscanf(Text.c_str(), "%2d:%2d:%2d%c", &H, &M, &S, &Tail);
  // The length is tied to the number of parts found: "12:30" has two parts and five characters.
  // "12:30:" also yields two parts but has six characters, and "12:30:5" yields three parts with
  // seven, so both are refused.
  if ((Got != 2 && Got != 3) || (Got == 2 && Text.size() != 5) || (Got == 3 && Text.size() != 8) ||
      !TryEncodeTime(H, M, S, 0, MSecs))
    Usage(Option + " takes a time as HH:MM or HH:MM:SS");
  // A time is a fraction of a day, so 06:00 becomes 0.25. Midnight becomes 0, the same value as
  // the empty text.
  return static_cast<double>(MSecs) / kMSecsPerDay;
}

std::string FormatDate(TDateTime Value) {
  // Zero means no date and prints as nothing. Infinities and NaN must stop here, because
  // converting them to an integer below would be undefined.
  if (Value == 0 || !std::isfinite(Value)) return Value == 0 ? "" : "?";
  int Y = 0, M = 0, D = 0;
  DecodeDate(static_cast<int32_t>(std::floor(Value)) + kDateDelta, Y, M, D);
  char Text[16];
  std::snprintf(Text, sizeof Text, "%04d-%02d-%02d", Y, M, D);
  return Text;
}

std::string FormatTime(TDateTime Value) {
  if (Value == 0 || !std::isfinite(Value)) return Value == 0 ? "" : "?";
  // Subtracting the floor, rather than truncating, keeps the fraction from going negative: -0.25
  // gives 0.75, which is 18:00:00.
  const double Fraction = Value - std::floor(Value);
  // A fraction just under 1 can round up to a full day of milliseconds; the remainder turns that
  // into 0, so DecodeTime gets a value inside the day.
  auto MSecs = static_cast<int32_t>(std::llround(Fraction * kMSecsPerDay)) % kMSecsPerDay;
  int H = 0, M = 0, S = 0, Ms = 0;
  DecodeTime(MSecs, H, M, S, Ms);
  char Text[16];
  std::snprintf(Text, sizeof Text, "%02d:%02d:%02d", H, M, S);
  return Text;
}

std::string FormatDateTime(TDateTime Value) {
  // Here zero stands for an event that has not happened, such as an event's last run, so it gets a
  // word instead of the empty text of FormatDate.
  if (Value == 0) return "never";
  const std::string Time = FormatTime(Value);
  return FormatDate(Value) + " " + (Time.empty() ? "00:00:00" : Time);
}

// ---- arguments

struct TArgs {
  std::vector<std::string> Positional;
  // Keys keep their leading dashes, as in "--run". A flag is stored with an empty value, so
  // presence is tested with Has and not by looking at the value.
  std::map<std::string, std::string> Options;
  bool Has(const std::string& Name) const { return Options.count(Name) != 0; }
  // Throws std::out_of_range for an option that was not given, so call Has first.
  const std::string& Get(const std::string& Name) const { return Options.at(Name); }
};

// Options are "--name value" (or "--name" alone for the flags).
TArgs SplitArgs(const std::vector<std::string>& Words, std::size_t From,
                const std::set<std::string>& Values, const std::set<std::string>& Flags) {
  TArgs A;
  for (std::size_t I = From; I < Words.size(); ++I) {
    const std::string& W = Words[I];
    // rfind with position 0 can only match at the start, which makes it a prefix test. Words with
    // a single dash, such as "-x", are positional.
    if (W.rfind("--", 0) != 0) {
      A.Positional.push_back(W);
      continue;
    }
    // Tested before the option's kind is looked up; without it a second value would silently
    // replace the first.
    if (A.Has(W)) Usage(W + " is given twice");
    if (Flags.count(W)) {
      A.Options[W] = "";
    } else if (Values.count(W)) {
      if (I + 1 >= Words.size()) Usage(W + " needs a value");
      // The next word is taken as the value whatever it looks like, even if it begins with dashes,
      // and the increment keeps the loop from reading it again as an argument.
      A.Options[W] = Words[++I];
    } else {
      Usage("unknown option " + W);
    }
  }
  return A;
}

// Texts travel as short strings: a longer one would be cut and name something else.
const std::string& Text(const std::string& What, const std::string& Value) {
  if (Value.size() > MaxShortStringLength)
    Usage(What + " is longer than " + std::to_string(MaxShortStringLength) + " bytes");
  return Value;
}

struct TContext {
  // The client, arguments and stream are borrowed from RunAdminCommand, which keeps them alive
  // while the command runs. Only the password is a copy of the context's own.
  TAdminClient& Client;
  const TArgs& Args;
  std::ostream& Out;
  // The new user password, read before connecting.
  std::string NewPassword;

  // Returns a reference into Args.Positional, so it stays valid while the command runs.
  // RunAdminCommand has compared the argument count with the table entry, so at() throws only if
  // an entry asks for more arguments than its Positionals says.
  const std::string& Arg(std::size_t I, const char* What) const {
    return Text(What, Args.Positional.at(I));
  }
  void Lines(const std::vector<std::string>& Items) const {
    for (const std::string& I : Items) Out << I << '\n';
  }
  void Field(const char* Name, const std::string& Value) const {
    Out << Name << '=' << Value << '\n';
  }
};

// ---- commands

void ApplyUserOptions(const TArgs& A, TAdminUser& U) {
  // Only options that were given touch U. That lets the same function fill a new user, change one
  // fetched from the server, and check the values against a scratch record in PreCheck.
  if (A.Has("--description")) U.Description = Text("the description", A.Get("--description"));
  // Must come before the two assignments, or the later one would win without a word. Only "user
  // modify" knows both flags; "user add" has --no-admin refused as an unknown option.
  if (A.Has("--admin") && A.Has("--no-admin")) Usage("--admin and --no-admin exclude each other");
  if (A.Has("--admin")) U.IsAdmin = true;
  if (A.Has("--no-admin")) U.IsAdmin = false;
  if (A.Has("--max-connections"))
    U.MaxConnections =
        static_cast<uint16_t>(Number("--max-connections", A.Get("--max-connections"), 65535));
}

// Works like ApplyUserOptions: fields whose options are absent keep their value. An option added
// here must also be listed in EventValues, or SplitArgs refuses it; one listed there but not
// handled here would be accepted and ignored.
void ApplyEventOptions(const TArgs& A, TConfigEventSchedule& E) {
  if (A.Has("--description")) E.Description = Text("the description", A.Get("--description"));
  if (A.Has("--run")) {
    const std::string& Kind = A.Get("--run");
    std::size_t I = 0;
    while (I < RunKindNames.size() && Kind != RunKindNames[I]) ++I;
    if (I == RunKindNames.size()) Usage("--run takes once, hourly, daily, weekly or monthly");
    // The position in the table is the stored value, so "weekly" gives 3.
    E.RunKind = static_cast<uint8_t>(I);
  }
  if (A.Has("--start-date")) E.StartDate = ParseDate("--start-date", A.Get("--start-date"));
  if (A.Has("--end-date")) E.EndDate = ParseDate("--end-date", A.Get("--end-date"));
  if (A.Has("--start-time")) E.StartTime = ParseTime("--start-time", A.Get("--start-time"));
  if (A.Has("--end-time")) E.EndTime = ParseTime("--end-time", A.Get("--end-time"));
  if (A.Has("--interval"))
    E.Interval = static_cast<uint16_t>(Number("--interval", A.Get("--interval"), 65535));
  if (A.Has("--week-days"))
    ParseFlags("--week-days", A.Get("--week-days"), WeekDayNames, E.WeekDays);
  // The limit is 31 but 0 is accepted as well.
  if (A.Has("--month-day"))
    E.MonthDay = static_cast<uint8_t>(Number("--month-day", A.Get("--month-day"), 31));
  if (A.Has("--ordinal-week-day"))
    E.OrdinalWeekDay =
        static_cast<uint8_t>(Number("--ordinal-week-day", A.Get("--ordinal-week-day"), 255));
  if (A.Has("--months")) ParseFlags("--months", A.Get("--months"), MonthNames, E.Months);
}

// Prints one name=value line per field, with the option names of ApplyEventOptions without their
// dashes. The last run has no option and is only shown.
void PrintEvent(const TContext& C, const TAdminEvent& E) {
  C.Field("description", E.Description);
  // A kind outside the table is printed as its number, which also keeps the index inside the
  // array.
  C.Field("run",
          E.RunKind < RunKindNames.size() ? RunKindNames[E.RunKind] : std::to_string(E.RunKind));
  C.Field("start-date", FormatDate(E.StartDate));
  C.Field("end-date", FormatDate(E.EndDate));
  C.Field("start-time", FormatTime(E.StartTime));
  C.Field("end-time", FormatTime(E.EndTime));
  C.Field("interval", std::to_string(E.Interval));
  C.Field("week-days", FlagNames(E.WeekDays, WeekDayNames));
  C.Field("month-day", std::to_string(E.MonthDay));
  C.Field("ordinal-week-day", std::to_string(E.OrdinalWeekDay));
  C.Field("months", FlagNames(E.Months, MonthNames));
  C.Field("last-run", FormatDateTime(E.LastRun));
}

// Server settings: each option names one setting; what is left out stays as the server has it.
const std::set<std::string> ConfigValues = {"--logins-denied",
                                            "--max-connections",
                                            "--connection-timeout",
                                            "--sweep-period",
                                            "--dead-session-expiry",
                                            "--max-dead-sessions",
                                            "--temp-folder",
                                            "--allowed",
                                            "--blocked"};

bool YesNo(const std::string& Option, const std::string& Text) {
  if (Text == "yes") return true;
  if (Text == "no") return false;
  // Usage does not return, so control cannot run off the end of this function.
  Usage(Option + " takes yes or no");
}

// A comma list of address patterns; an empty text is the empty list.
std::vector<std::string> AddressList(const std::string& Option, const std::string& Text) {
  // An empty value is the way to clear a list, as in --blocked "". It must be handled before
  // SplitCommas, which would return one empty item that the loop below refuses.
  if (Text.empty()) return {};
  std::vector<std::string> Items = SplitCommas(Text);
  for (const std::string& Item : Items)
    if (Item.empty() || Item.size() > MaxShortStringLength)
      Usage(Option + " takes a comma list of address patterns");
  return Items;
}

// Changes only the settings whose options were given. The option names here and in ConfigValues
// have to agree, since SplitArgs accepts only what is in that set.
void ApplyConfigOptions(const TArgs& A, TAdminConfig& S) {
  // Shared by the 16-bit settings: an absent option leaves the referenced field alone, and 65535
  // keeps the cast from losing bits.
  const auto U16 = [&](const char* Option, uint16_t& Value) {
    if (A.Has(Option)) Value = static_cast<uint16_t>(Number(Option, A.Get(Option), 65535));
  };
  if (A.Has("--logins-denied")) S.LoginsDenied = YesNo("--logins-denied", A.Get("--logins-denied"));
  U16("--max-connections", S.MaxConnections);
  U16("--connection-timeout", S.ConnectionTimeout);
  U16("--sweep-period", S.DeadSessionSweepPeriod);
  U16("--dead-session-expiry", S.DeadSessionExpiry);
  U16("--max-dead-sessions", S.MaxDeadSessions);
  if (A.Has("--temp-folder")) S.TempFolder = Text("the temporary folder", A.Get("--temp-folder"));
  if (A.Has("--allowed")) S.AllowedAddresses = AddressList("--allowed", A.Get("--allowed"));
  if (A.Has("--blocked")) S.BlockedAddresses = AddressList("--blocked", A.Get("--blocked"));
}

void PrintConfig(const TContext& C, const TAdminConfig& S) {
  C.Field("logins-denied", S.LoginsDenied ? "yes" : "no");
  C.Field("max-connections", std::to_string(S.MaxConnections));
  C.Field("connection-timeout", std::to_string(S.ConnectionTimeout));
  C.Field("sweep-period", std::to_string(S.DeadSessionSweepPeriod));
  C.Field("dead-session-expiry", std::to_string(S.DeadSessionExpiry));
  C.Field("max-dead-sessions", std::to_string(S.MaxDeadSessions));
  C.Field("temp-folder", S.TempFolder);
  C.Field("allowed", JoinCommas(S.AllowedAddresses));
  C.Field("blocked", JoinCommas(S.BlockedAddresses));
}

// Indexed by a log record's EventType; a type of 3 or more has no name here and is printed as a
// number.
const std::array<const char*, 3> LogTypeNames = {"information", "warning", "error"};

// One log record a line: number, time, type, category, message, user, address, session.
void PrintLogRecord(const TContext& C, uint32_t Number, const TLogRecord& R) {
  const std::string Type =
      R.EventType < LogTypeNames.size() ? LogTypeNames[R.EventType] : std::to_string(R.EventType);
  // Fields are separated by tabs and records by line ends, so the number and order of the columns
  // are what a script reading this output depends on.
  C.Out << Number << '\t' << FormatDateTime(R.LogTime) << '\t' << Type << '\t'
        << static_cast<int>(R.Category) << '\t' << LogRecordText(R.Message) << '\t'
        << LogRecordText(R.UserName) << '\t' << LogRecordText(R.ClientAddress) << '\t'
        << R.SessionID << '\n';
}

// One session a line: handle, user, address (empty while dead), last address, state,
// enciphered, created, last activity.
void PrintSession(const TContext& C, const TAdminSessionInfo& S) {
  C.Out << S.Handle << '\t' << S.UserName << '\t' << S.ConnectAddress << '\t'
        << S.LastConnectAddress << '\t' << (S.ConnectAddress.empty() ? "dead" : "connected") << '\t'
        << (S.IsEncrypted ? "encrypted" : "plain") << '\t' << FormatDateTime(S.CreatedTime) << '\t'
        << FormatDateTime(S.LastActivityTime) << '\n';
}

// Accepts the full 32-bit range; PreCheck has already run the same test, so a bad handle is
// reported before anything is sent.
uint32_t SessionHandle(const TContext& C) {
  return static_cast<uint32_t>(
      Number("the session handle", C.Arg(0, "the session handle"), 0xFFFFFFFFu));
}

// A standard exception, not a usage error: the command was well formed, so the program ends with
// AdminExitFailed and without the usage text.
[[noreturn]] void NoSession(uint32_t Handle) {
  throw std::runtime_error("no session with the handle " + std::to_string(Handle));
}

// A negative number of seconds is how the client reports that the data listener is not running;
// zero is a normal uptime.
std::string Uptime(int64_t Seconds) {
  return Seconds < 0 ? std::string("stopped") : std::to_string(Seconds);
}

// Tells RunAdminCommand whether to collect a new user password before connecting: Always for "user
// add", and WhenAsked for "user modify", where one of the two --new-password options must be
// present.
enum class TNewPassword { No, Always, WhenAsked };

// One row of the command table. It drives the lookup, the argument check, the usage text and the
// call itself, so a new command is mostly a new row, plus a test in PreCheck if its values need
// one.
struct TCommand {
  const char* Noun;
  // Empty for a command of a single word, such as "log"; the lookup and the usage text both test
  // for that.
  const char* Verb;
  const char* Synopsis;  // the arguments, for the usage text
  // The exact number of positional arguments. Run may use the indexes from 0 to one less than this
  // without testing.
  std::size_t Positionals;
  // Options that take the next word as their value; those in Flags stand alone. Any other option
  // is refused by SplitArgs.
  std::set<std::string> Values;
  std::set<std::string> Flags;
  TNewPassword NewPassword;
  std::function<void(TContext&)> Run;
};

// Shared by "event add" and "event modify"; each name here is handled in ApplyEventOptions.
const std::set<std::string> EventValues = {"--description", "--run",        "--start-date",
                                           "--end-date",    "--start-time", "--end-time",
                                           "--interval",    "--week-days",  "--ordinal-week-day",
                                           "--month-day",   "--months"};

// Built on the first call and kept until the program ends, so the pointer to a row that
// RunAdminCommand holds stays valid.
const std::vector<TCommand>& Commands() {
  static const std::vector<TCommand> Table = {
      // Users.
      {"user",
       "list",
       "",
       0,
       {},
       {},
       TNewPassword::No,
       [](TContext& C) { C.Lines(C.Client.GetUserNames()); }},
      {"user",
       "add",
       "NAME [--description TEXT] [--admin] [--max-connections N] [--new-password-file FILE]",
       1,
       {"--description", "--max-connections", "--new-password-file"},
       {"--admin"},
       TNewPassword::Always,
       [](TContext& C) {
         // Starts from the record's default values, so options left out keep those defaults. The
         // password is copied into U and that copy has to be wiped separately from the one in the
         // context.
         TAdminUser U;
         ApplyUserOptions(C.Args, U);
         U.Password = C.NewPassword;
         C.Client.AddUser(C.Arg(0, "the user name"), U);
         Wipe(U.Password);
       }},
      {"user",
       "modify",
       "NAME [--description TEXT] [--admin | --no-admin] [--max-connections N]\n"
       "                   [--new-password | --new-password-file FILE]",
       1,
       {"--description", "--max-connections", "--new-password-file"},
       {"--admin", "--no-admin", "--new-password"},
       TNewPassword::WhenAsked,
       [](TContext& C) {
         // What the options leave out stays as the server has it.
         const std::string& Name = C.Arg(0, "the user name");
         // The current record is fetched first and sent back whole with the changes. The password
         // is always assigned from the context, so without a new-password option it goes out
         // empty.
         TAdminUser U = C.Client.GetUser(Name);
         ApplyUserOptions(C.Args, U);
         U.Password = C.NewPassword;
         C.Client.ModifyUser(Name, U);
         Wipe(U.Password);
       }},
      {"user",
       "delete",
       "NAME",
       1,
       {},
       {},
       TNewPassword::No,
       [](TContext& C) { C.Client.DeleteUser(C.Arg(0, "the user name")); }},
      {"user",
       "get",
       "NAME",
       1,
       {},
       {},
       TNewPassword::No,
       [](TContext& C) {
         const TAdminUser U = C.Client.GetUser(C.Arg(0, "the user name"));
         C.Field("description", U.Description);
         C.Field("administrator", U.IsAdmin ? "yes" : "no");
         C.Field("max-connections", std::to_string(U.MaxConnections));
       }},
      // Databases.
      {"db",
       "list",
       "",
       0,
       {},
       {},
       TNewPassword::No,
       [](TContext& C) { C.Lines(C.Client.GetDatabaseNames()); }},
      {"db",
       "add",
       "NAME DIRECTORY [--description TEXT]",
       2,
       {"--description"},
       {},
       TNewPassword::No,
       [](TContext& C) {
         TAdminDatabase D;
         D.Directory = C.Arg(1, "the directory");
         if (C.Args.Has("--description"))
           D.Description = Text("the description", C.Args.Get("--description"));
         C.Client.AddDatabase(C.Arg(0, "the database name"), D);
       }},
      {"db",
       "modify",
       "NAME [--description TEXT] [--directory DIRECTORY]",
       1,
       {"--description", "--directory"},
       {},
       TNewPassword::No,
       [](TContext& C) {
         const std::string& Name = C.Arg(0, "the database name");
         // Fetching the record first keeps the description when only the directory is given, and
         // the reverse.
         TAdminDatabase D = C.Client.GetDatabase(Name);
         if (C.Args.Has("--description"))
           D.Description = Text("the description", C.Args.Get("--description"));
         if (C.Args.Has("--directory"))
           D.Directory = Text("the directory", C.Args.Get("--directory"));
         C.Client.ModifyDatabase(Name, D);
       }},
      {"db",
       "delete",
       "NAME",
       1,
       {},
       {},
       TNewPassword::No,
       [](TContext& C) { C.Client.DeleteDatabase(C.Arg(0, "the database name")); }},
      {"db",
       "get",
       "NAME",
       1,
       {},
       {},
       TNewPassword::No,
       [](TContext& C) {
         const TAdminDatabase D = C.Client.GetDatabase(C.Arg(0, "the database name"));
         C.Field("description", D.Description);
         C.Field("directory", D.Directory);
       }},
      {"db",
       "users",
       "NAME",
       1,
       {},
       {},
       TNewPassword::No,
       [](TContext& C) { C.Lines(C.Client.GetDatabaseUserNames(C.Arg(0, "the database name"))); }},
      {"db",
       "grant",
       "NAME PATTERN RIGHTS",
       3,
       {},
       {},
       TNewPassword::No,
       [](TContext& C) {
         C.Client.AddDatabaseUser(
             C.Arg(0, "the database name"), C.Arg(1, "the pattern"),
             ParseBits("database rights", C.Arg(2, "the rights"), DatabaseRightNames));
       }},
      {"db",
       "regrant",
       "NAME PATTERN RIGHTS",
       3,
       {},
       {},
       TNewPassword::No,
       [](TContext& C) {
         C.Client.ModifyDatabaseUser(
             C.Arg(0, "the database name"), C.Arg(1, "the pattern"),
             ParseBits("database rights", C.Arg(2, "the rights"), DatabaseRightNames));
       }},
      {"db",
       "revoke",
       "NAME PATTERN",
       2,
       {},
       {},
       TNewPassword::No,
       [](TContext& C) {
         C.Client.DeleteDatabaseUser(C.Arg(0, "the database name"), C.Arg(1, "the pattern"));
       }},
      {"db",
       "rights",
       "NAME PATTERN",
       2,
       {},
       {},
       TNewPassword::No,
       [](TContext& C) {
         // Rights come back as a bit mask and are printed one name a line, so a user with no
         // rights produces no output.
         C.Lines(BitNames(
             C.Client.GetDatabaseUser(C.Arg(0, "the database name"), C.Arg(1, "the pattern")),
             DatabaseRightNames));
       }},
      // Procedures.
      {"proc",
       "list",
       "",
       0,
       {},
       {},
       TNewPassword::No,
       [](TContext& C) { C.Lines(C.Client.GetProcedureNames()); }},
      {"proc",
       "add",
       "NAME [--description TEXT]",
       1,
       {"--description"},
       {},
       TNewPassword::No,
       [](TContext& C) {
         const std::string Description = C.Args.Has("--description")
                                             ? Text("the description", C.Args.Get("--description"))
                                             : std::string();
         C.Client.AddProcedure(C.Arg(0, "the procedure name"), Description);
       }},
      {"proc",
       "modify",
       "NAME --description TEXT",
       1,
       {"--description"},
       {},
       TNewPassword::No,
       [](TContext& C) {
         const std::string& Name = C.Arg(0, "the procedure name");
         // PreCheck makes the same test before connecting; here it guards the Get below, which
         // would throw for a missing option.
         if (!C.Args.Has("--description")) Usage("proc modify needs --description");
         C.Client.ModifyProcedure(Name, Text("the description", C.Args.Get("--description")));
       }},
      {"proc",
       "delete",
       "NAME",
       1,
       {},
       {},
       TNewPassword::No,
       [](TContext& C) { C.Client.DeleteProcedure(C.Arg(0, "the procedure name")); }},
      {"proc",
       "get",
       "NAME",
       1,
       {},
       {},
       TNewPassword::No,
       [](TContext& C) {
         C.Field("description", C.Client.GetProcedure(C.Arg(0, "the procedure name")));
       }},
      {"proc",
       "users",
       "NAME",
       1,
       {},
       {},
       TNewPassword::No,
       [](TContext& C) {
         C.Lines(C.Client.GetProcedureUserNames(C.Arg(0, "the procedure name")));
       }},
      {"proc",
       "grant",
       "NAME PATTERN RIGHTS",
       3,
       {},
       {},
       TNewPassword::No,
       [](TContext& C) {
         C.Client.AddProcedureUser(
             C.Arg(0, "the procedure name"), C.Arg(1, "the pattern"),
             ParseBits("procedure rights", C.Arg(2, "the rights"), ProcedureRightNames));
       }},
      {"proc",
       "regrant",
       "NAME PATTERN RIGHTS",
       3,
       {},
       {},
       TNewPassword::No,
       [](TContext& C) {
         C.Client.ModifyProcedureUser(
             C.Arg(0, "the procedure name"), C.Arg(1, "the pattern"),
             ParseBits("procedure rights", C.Arg(2, "the rights"), ProcedureRightNames));
       }},
      {"proc",
       "revoke",
       "NAME PATTERN",
       2,
       {},
       {},
       TNewPassword::No,
       [](TContext& C) {
         C.Client.DeleteProcedureUser(C.Arg(0, "the procedure name"), C.Arg(1, "the pattern"));
       }},
      {"proc",
       "rights",
       "NAME PATTERN",
       2,
       {},
       {},
       TNewPassword::No,
       [](TContext& C) {
         C.Lines(BitNames(
             C.Client.GetProcedureUser(C.Arg(0, "the procedure name"), C.Arg(1, "the pattern")),
             ProcedureRightNames));
       }},
      // Scheduled events.
      {"event",
       "list",
       "",
       0,
       {},
       {},
       TNewPassword::No,
       [](TContext& C) { C.Lines(C.Client.GetEventNames()); }},
      {"event",
       "add",
       "NAME [EVENT OPTIONS]",
       1,
       EventValues,
       {},
       TNewPassword::No,
       [](TContext& C) {
         TConfigEventSchedule E;
         ApplyEventOptions(C.Args, E);
         C.Client.AddEvent(C.Arg(0, "the event name"), E);
       }},
      {"event",
       "modify",
       "NAME [EVENT OPTIONS]",
       1,
       EventValues,
       {},
       TNewPassword::No,
       [](TContext& C) {
         const std::string& Name = C.Arg(0, "the event name");
         // As with users, the stored schedule is the starting point, so "--interval 5" alone
         // changes nothing but the interval.
         TConfigEventSchedule E = C.Client.GetEvent(Name);
         ApplyEventOptions(C.Args, E);
         C.Client.ModifyEvent(Name, E);
       }},
      {"event",
       "delete",
       "NAME",
       1,
       {},
       {},
       TNewPassword::No,
       [](TContext& C) { C.Client.DeleteEvent(C.Arg(0, "the event name")); }},
      {"event",
       "get",
       "NAME",
       1,
       {},
       {},
       TNewPassword::No,
       [](TContext& C) { PrintEvent(C, C.Client.GetEvent(C.Arg(0, "the event name"))); }},
      // Server settings.
      {"config",
       "get",
       "",
       0,
       {},
       {},
       TNewPassword::No,
       [](TContext& C) { PrintConfig(C, C.Client.GetConfig()); }},
      {"config",
       "set",
       "[--logins-denied yes|no] [--max-connections N] [--connection-timeout SECONDS]\n"
       "                   [--sweep-period SECONDS] [--dead-session-expiry SECONDS]\n"
       "                   [--max-dead-sessions N] [--temp-folder DIR] [--allowed LIST]\n"
       "                   [--blocked LIST]",
       0,
       ConfigValues,
       {},
       TNewPassword::No,
       [](TContext& C) {
         // Reads all the settings, changes the given ones and sends them back together. The second
         // GetConfig makes the printed values the ones the server now reports, not the ones that
         // were sent.
         TAdminConfig S = C.Client.GetConfig();
         ApplyConfigOptions(C.Args, S);
         C.Client.ModifyConfig(S);
         PrintConfig(C, C.Client.GetConfig());
       }},
      // The server log.
      {"log",
       "",
       "[--from NUMBER]",
       0,
       {"--from"},
       {},
       TNewPassword::No,
       [](TContext& C) {
         const uint32_t From =
             C.Args.Has("--from")
                 ? static_cast<uint32_t>(Number("--from", C.Args.Get("--from"), 0xFFFFFFFFu))
                 : 1;
         // Read once, so records written while the loop runs are not printed.
         const uint32_t Count = C.Client.GetLogCount();
         // Records are numbered from 1, so --from 0 is raised to 1. If Count were 4294967295, N <=
         // Count would hold for every 32-bit value; testing for 0 ends the loop when N wraps
         // around.
         for (uint32_t N = std::max<uint32_t>(From, 1); N <= Count && N != 0; ++N)
           PrintLogRecord(C, N, C.Client.GetLogRecord(N));
       }},
      // Client sessions.
      {"sessions",
       "",
       "",
       0,
       {},
       {},
       TNewPassword::No,
       [](TContext& C) {
         TAdminSessionInfo S;
         // Sessions are asked for by position from 1 until the client says there is no such
         // session; S is reused for each one.
         for (uint32_t N = 1; C.Client.GetSessionInfo(N, S); ++N) PrintSession(C, S);
       }},
      {"session",
       "disconnect",
       "HANDLE",
       1,
       {},
       {},
       TNewPassword::No,
       [](TContext& C) {
         const uint32_t Handle = SessionHandle(C);
         // A false result means that the handle matched no session and becomes an error, so a
         // script sees a failing exit code.
         if (!C.Client.DisconnectSession(Handle)) NoSession(Handle);
       }},
      {"session",
       "remove",
       "HANDLE",
       1,
       {},
       {},
       TNewPassword::No,
       [](TContext& C) {
         const uint32_t Handle = SessionHandle(C);
         if (!C.Client.RemoveSession(Handle)) NoSession(Handle);
       }},
      // The data listener.
      {"server",
       "start",
       "",
       0,
       {},
       {},
       TNewPassword::No,
       [](TContext& C) { C.Client.StartServer(); }},
      {"server",
       "stop",
       "",
       0,
       {},
       {},
       TNewPassword::No,
       [](TContext& C) { C.Client.StopServer(); }},
      {"server",
       "uptime",
       "",
       0,
       {},
       {},
       TNewPassword::No,
       [](TContext& C) { C.Out << Uptime(C.Client.GetUptime()) << '\n'; }},
      {"info",
       "",
       "",
       0,
       {},
       {},
       TNewPassword::No,
       [](TContext& C) {
         C.Field("description", C.Client.GetServerDescription());
         C.Field("main-address", C.Client.GetMainAddress());
         C.Field("main-port", std::to_string(C.Client.GetMainPort()));
         C.Field("admin-address", C.Client.GetAdminAddress());
         C.Field("admin-port", std::to_string(C.Client.GetAdminPort()));
         C.Field("uptime", Uptime(C.Client.GetUptime()));
         // The two session counts come from separate calls, so they need not describe the same
         // moment.
         C.Field("sessions", std::to_string(C.Client.GetSessionCount()));
         C.Field("connected", std::to_string(C.Client.GetConnectedCount()));
         C.Field("date-time", FormatDateTime(C.Client.GetDateTime()));
         C.Field("utc-date-time", FormatDateTime(C.Client.GetUtcDateTime()));
       }},
  };
  return Table;
}

// Checks what can be checked without the server, so a mistyped value never half-runs a command.
void PreCheck(const TCommand& Command, const TArgs& A) {
  // The caller has already compared the argument count with the table, which is what makes the
  // fixed indexes into Positional below valid.
  for (const std::string& P : A.Positional) Text("an argument", P);
  // Copied into strings so that == compares the characters and not the pointers.
  const std::string Noun = Command.Noun, Verb = Command.Verb;
  if (Noun == "user" && (Verb == "add" || Verb == "modify")) {
    // A scratch record: the options are applied only for the errors they may throw, and the result
    // is dropped. The command applies them again to the real record after connecting.
    TAdminUser U;
    ApplyUserOptions(A, U);
  }
  if (Noun == "event" && (Verb == "add" || Verb == "modify")) {
    TConfigEventSchedule E;
    ApplyEventOptions(A, E);
  }
  if (Verb == "grant" || Verb == "regrant") {
    // The parsed bits are ignored here; the call is made for its error on an unknown name.
    if (Noun == "db") ParseBits("database rights", A.Positional[2], DatabaseRightNames);
    if (Noun == "proc") ParseBits("procedure rights", A.Positional[2], ProcedureRightNames);
  }
  for (const char* Option : {"--description", "--directory"})
    if (A.Has(Option)) Text(Option, A.Get(Option));
  if (Noun == "config" && Verb == "set") {
    TAdminConfig S;
    ApplyConfigOptions(A, S);
  }
  if (Noun == "log" && A.Has("--from")) Number("--from", A.Get("--from"), 0xFFFFFFFFu);
  if (Noun == "session") Number("the session handle", A.Positional[0], 0xFFFFFFFFu);
  if (Noun == "proc" && Verb == "modify" && !A.Has("--description"))
    Usage("proc modify needs --description");
  // Only "user modify" accepts both options. Without this test the file would win, because
  // NewUserPassword looks for it first.
  if (A.Has("--new-password") && A.Has("--new-password-file"))
    Usage("--new-password and --new-password-file exclude each other");
}

// A secret from its file option, else from the terminal.
std::string Secret(const TArgs& A, const std::string& FileOption, const std::string& Prompt,
                   const std::string& What, const TSecretPrompt& Ask) {
  std::string Value, Error;
  // A file named on the command line replaces the prompt entirely; if it cannot be read, the
  // terminal is not tried.
  const bool Ok = A.Has(FileOption) ? ReadSecretFile(A.Get(FileOption), Value, Error)
                                    : Ask(Prompt, Value, Error);
  // The hint about the file option is added only when the terminal was used, where it offers a way
  // out, for example to a job that has no terminal.
  if (!Ok) Usage(Error + (A.Has(FileOption) ? "" : " (or give " + FileOption + " FILE)"));
  if (Value.empty()) Usage("the " + What + " is empty");
  // Repeats the limit of the file reader because a terminal reader may return a longer text:
  // ReadSecretFromTerminal keeps one character more than the limit so that this test sees it.
  if (Value.size() > MaxShortStringLength)
    Usage("the " + What + " is longer than " + std::to_string(MaxShortStringLength) + " bytes");
  return Value;
}

// A password typed without echo cannot be checked by eye, so it is asked for twice. One from a
// file is read once.
std::string NewUserPassword(const TArgs& A, const std::string& User, const TSecretPrompt& Ask) {
  if (A.Has("--new-password-file"))
    return Secret(A, "--new-password-file", "", "new password", Ask);
  // The file option is known to be absent here, so Secret asks on the terminal; the name is passed
  // only for the hint in its error text.
  std::string First =
      Secret(A, "--new-password-file", "New password for " + User + ": ", "new password", Ask);
  std::string Again =
      Secret(A, "--new-password-file", "Repeat the new password: ", "new password", Ask);
  // The comparison is stored first so that the second copy can be wiped on both outcomes.
  const bool Same = First == Again;
  Wipe(Again);
  if (!Same) {
    Wipe(First);
    Usage("the two new passwords differ");
  }
  return First;
}

// While echo is off, a signal that ends the program first gives the terminal its echo back.
int GQuietTerminal = -1;
termios GSavedTerminal{};
// The signals that ReadSecretFromTerminal catches while echo is off; the previous handlers are
// saved and put back in this same order.
constexpr std::array<int, 4> TerminalSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Uses only calls that POSIX allows in a signal handler. The signal is blocked while its own
// handler runs, so the raise takes effect on return, with the default action restored; the parent
// process then sees a program ended by that signal and not by a normal exit.
extern "C" void RestoreTerminalAndDie(int Signal) {
  if (GQuietTerminal >= 0) ::tcsetattr(GQuietTerminal, TCSANOW, &GSavedTerminal);
  ::signal(Signal, SIG_DFL);
  ::raise(Signal);
}

}  // namespace

// Returns true with the first line of the file in Secret, or false with Secret empty and the
// reason in Error.
bool ReadSecretFile(const std::string& Path, std::string& Secret, std::string& Error) {
  Secret.clear();
  const int Fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (Fd < 0) {
    Error = "cannot open the password file " + Path + ": " + std::strerror(errno);
    return false;
  }
  struct stat Info {};
  std::string Text;
  // The open descriptor is examined, not the path, so the tests apply to the very file that is
  // read afterwards. Directories, pipes and devices are refused.
  bool Ok = ::fstat(Fd, &Info) == 0 && S_ISREG(Info.st_mode);
  if (!Ok) Error = "the password file " + Path + " is not a regular file";
  // Mode 0600 passes, while 0640 has the group read bit and 0604 the read bit for others, so both
  // are refused.
  if (Ok && (Info.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    Ok = false;
    Error = "the password file " + Path +
            " may be read by group or others (make it owner-only: chmod 600)";
  }
  if (Ok && static_cast<std::size_t>(Info.st_size) > MaxSecretFileSize) {
    Ok = false;
    Error = "the password file " + Path + " is too large";
  }
  if (Ok) {
    char Buffer[512];
    for (;;) {
      const ssize_t N = ::read(Fd, Buffer, sizeof Buffer);
      // A signal that interrupts the read is not an error; the same read is tried again.
      if (N < 0 && errno == EINTR) continue;
      if (N < 0) {
        Ok = false;
        Error = "cannot read the password file " + Path + ": " + std::strerror(errno);
      }
      // Ends the loop at end of file or after an error. The size test bounds the text even if the
      // file grows after fstat: a block is appended only while at most 4096 bytes are held, so the
      // text never exceeds 4096 + 512 = 4608.
      if (N <= 0 || Text.size() > MaxSecretFileSize) break;
      Text.append(Buffer, static_cast<std::size_t>(N));
    }
    // The last block read still holds part of the file, so it is cleared apart from Text.
    std::memset(Buffer, 0, sizeof Buffer);
  }
  ::close(Fd);
  if (Ok) {
    const std::size_t End = Text.find('\n');
    // Without a line end, End is npos and substr takes the whole text, so a file with no final
    // newline works too.
    Secret = Text.substr(0, End);
    // Drops the carriage return of a file with CRLF line ends, which would otherwise become part
    // of the password.
    if (!Secret.empty() && Secret.back() == '\r') Secret.pop_back();
    if (Secret.empty()) {
      Ok = false;
      Error = "the password file " + Path + " holds no password on its first line";
    } else if (Secret.size() > MaxShortStringLength) {
      Ok = false;
      Error = "the password in " + Path + " is longer than " +
              std::to_string(MaxShortStringLength) + " bytes";
    }
  }
  Wipe(Text);
  if (!Ok) Wipe(Secret);
  return Ok;
}

bool ReadSecretFromTerminal(const std::string& Prompt, std::string& Secret, std::string& Error) {
  Secret.clear();
  // Opens the controlling terminal itself, so the prompt works even when standard input or output
  // is redirected. O_NOCTTY keeps the open from changing which terminal controls the process.
  const int Fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (Fd < 0) {
    Error = "no terminal to ask for the password";
    return false;
  }
  termios Saved{};
  // When the settings cannot be read, echo and signal handlers are left alone and the text is
  // simply read.
  const bool Terminal = ::tcgetattr(Fd, &Saved) == 0;
  std::array<struct sigaction, TerminalSignals.size()> Previous{};
  if (Terminal) {
    // The order matters: the settings are saved before the descriptor is published, and the
    // handlers are installed before echo goes off. A signal at any point after that finds valid
    // settings to restore.
    GSavedTerminal = Saved;
    GQuietTerminal = Fd;
    struct sigaction Action {};
    Action.sa_handler = RestoreTerminalAndDie;
    sigemptyset(&Action.sa_mask);
    for (std::size_t I = 0; I < TerminalSignals.size(); ++I)
      ::sigaction(TerminalSignals[I], &Action, &Previous[I]);
    termios Quiet = Saved;
    Quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // Shows the line end although other input is hidden, so that later output starts on a new
    // line.
    Quiet.c_lflag |= ECHONL;
    ::tcsetattr(Fd, TCSAFLUSH, &Quiet);
  }
  bool Ok = ::write(Fd, Prompt.data(), Prompt.size()) >= 0;
  char C = 0;
  while (Ok) {
    // Reading one byte at a time takes nothing beyond the line end.
    const ssize_t N = ::read(Fd, &C, 1);
    if (N < 0 && errno == EINTR) continue;
    // Zero is end of input, for example Ctrl-D on an empty line; what was typed before it is not
    // accepted as a password.
    if (N <= 0) {
      Ok = false;
      break;
    }
    if (C == '\n') break;
    // Stores at most one character more than the limit, enough for Secret to report the length.
    // The rest of the line is still read and dropped, so it does not reach whatever reads the
    // terminal next.
    if (Secret.size() <= MaxShortStringLength) Secret.push_back(C);
  }
  C = 0;
  if (Terminal) {
    ::tcsetattr(Fd, TCSAFLUSH, &Saved);
    // Reset only after echo is back, and before the old handlers return, so a signal in between
    // still restores the terminal.
    GQuietTerminal = -1;
    for (std::size_t I = 0; I < TerminalSignals.size(); ++I)
      ::sigaction(TerminalSignals[I], &Previous[I], nullptr);
  }
  ::close(Fd);
  if (!Secret.empty() && Secret.back() == '\r') Secret.pop_back();
  // A partly typed password is wiped, so on failure the caller gets an empty text and a message.
  if (!Ok) {
    Wipe(Secret);
    Error = "the terminal closed before a password was given";
  }
  return Ok;
}

std::string AdminUsage() {
  std::ostringstream S;
  S << "usage: pldadmin [--host HOST] [--port PORT] --user USER [--password-file FILE]\n"
       "                [--key-file FILE] COMMAND ARGUMENTS\n"
       "The login password and the encryption password are asked for on the terminal, or read\n"
       "from the first line of an owner-only FILE. Commands:\n";
  // The list of commands comes from the table, while the explanations around it are written by
  // hand and must be changed together with the right names and the event options.
  for (const TCommand& C : Commands()) {
    S << "  " << C.Noun;
    if (*C.Verb) S << ' ' << C.Verb;
    if (*C.Synopsis) S << ' ' << C.Synopsis;
    S << '\n';
  }
  S << "RIGHTS of a database: a comma list of read,insert,update,delete,create,alter,drop,\n"
       "  rename,maintain,backup,restore, or all, or none; of a procedure: execute or none.\n"
       "EVENT OPTIONS: --description TEXT, --run once|hourly|daily|weekly|monthly,\n"
       "  --start-date/--end-date YYYY-MM-DD, --start-time/--end-time HH:MM[:SS],\n"
       "  --interval N, --week-days sun,...,sat, --month-day N, --ordinal-week-day N,\n"
       "  --months jan,...,dec\n";
  return S.str();
}

int RunAdminCommand(const std::vector<std::string>& Args, std::ostream& Out, std::ostream& Err,
                    const TSecretPrompt& Prompt) {
  TAdminLogin Login;
  std::string NewPassword;
  // Called on every handled way out, both after success and in the two catch blocks; wiping an
  // already empty string does nothing.
  const auto Clear = [&] {
    Wipe(Login.Password);
    Wipe(Login.EncryptionPassword);
    Wipe(NewPassword);
  };
  try {
    // The connection's options come before the command words.
    std::size_t I = 0;
    TArgs Global;
    const std::set<std::string> GlobalValues = {"--host", "--port", "--user", "--password-file",
                                                "--key-file"};
    // Stops at the first word without leading dashes, which is the command. A connection option
    // after the command is refused by SplitArgs, since no command lists one.
    while (I < Args.size() && Args[I].rfind("--", 0) == 0) {
      if (!GlobalValues.count(Args[I])) Usage("unknown option " + Args[I]);
      if (Global.Has(Args[I])) Usage(Args[I] + " is given twice");
      if (I + 1 >= Args.size()) Usage(Args[I] + " needs a value");
      Global.Options[Args[I]] = Args[I + 1];
      I += 2;
    }
    if (I >= Args.size()) Usage("no command given");
    const std::string& Noun = Args[I];
    // A command of one word (log, sessions, info), else of a noun and a verb.
    const TCommand* Command = nullptr;
    // One-word commands are looked for first, so that in "log --from 5" the option is not taken
    // for a verb.
    for (const TCommand& C : Commands())
      if (Noun == C.Noun && !*C.Verb) Command = &C;
    std::size_t Words = 1;
    if (!Command) {
      if (I + 2 > Args.size()) Usage("no command given");
      const std::string& Verb = Args[I + 1];
      for (const TCommand& C : Commands())
        if (Noun == C.Noun && Verb == C.Verb) Command = &C;
      if (!Command) Usage("unknown command " + Noun + " " + Verb);
      Words = 2;
    }
    // Skips the command words: in "--user admin log --from 5" the command is at index 2, Words is
    // 1, and splitting starts at index 3.
    const TArgs A = SplitArgs(Args, I + Words, Command->Values, Command->Flags);
    const std::string Name =
        std::string(Command->Noun) + (*Command->Verb ? " " : "") + Command->Verb;
    if (A.Positional.size() != Command->Positionals)
      Usage(Name + " takes " + (*Command->Synopsis ? Command->Synopsis : "no arguments"));
    // This and PreCheck come before any prompt, so nobody types passwords for a command that would
    // then be refused.
    if (!Global.Has("--user") || Global.Get("--user").empty()) Usage("--user is needed");
    PreCheck(*Command, A);

    if (Global.Has("--host")) Login.Address = Text("the host", Global.Get("--host"));
    if (Global.Has("--port"))
      Login.Port = static_cast<int32_t>(Number("--port", Global.Get("--port"), 65535));
    Login.User = Text("the user name", Global.Get("--user"));

    // Every secret is read before connecting, so the server never waits on a typist.
    Login.Password =
        Secret(Global, "--password-file", "Password for " + Login.User + ": ", "password", Prompt);
    Login.EncryptionPassword =
        Secret(Global, "--key-file", "Encryption password: ", "encryption password", Prompt);
    // Both commands that can want a new password take the user name as their first argument, which
    // is why Positional[0] exists in the next statement.
    const bool WantsNew = Command->NewPassword == TNewPassword::Always ||
                          (Command->NewPassword == TNewPassword::WhenAsked &&
                           (A.Has("--new-password") || A.Has("--new-password-file")));
    if (WantsNew) NewPassword = NewUserPassword(A, A.Positional[0], Prompt);

    // Declared before the client that uses it, so it is destroyed after the client.
    TDataEngine Engine;
    TAdminClient Client(Engine);
    Client.Open(Login);
    Wipe(Login.Password);
    // The context takes a copy of the new password, so the original can be wiped at once and only
    // the copy lives on while the command runs.
    TContext Context{Client, A, Out, NewPassword};
    Wipe(NewPassword);
    try {
      Command->Run(Context);
    } catch (...) {
      // The outer handlers cannot reach Context, which is gone by then, so its password is wiped
      // here before the exception travels on.
      Wipe(Context.NewPassword);
      throw;
    }
    Wipe(Context.NewPassword);
    Client.Close();
    Clear();
    // Flushing before the return hands buffered output on while the stream is known to be alive.
    Out.flush();
    return AdminExitOk;
  } catch (const TUsageError& Error) {
    Clear();
    Err << "pldadmin: " << Error.Message << "\n" << AdminUsage();
    return AdminExitUsage;
  } catch (const std::exception& Error) {
    Clear();
    Err << "pldadmin: " << Error.what() << "\n";
    return AdminExitFailed;
  }
}

}  // namespace peldan
