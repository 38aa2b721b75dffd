/*
 * Runs an SQL script against one database and turns result sets, log messages and errors into
 * text. RunShell reads the arguments, loads the script, sets the clocks and opens the database
 * through an engine session; then TShell::RunScript works through the pieces in order. Directives
 * change FPlan, FLive, FMaxRows and FParams, which stay in force for the statements after them.
 * RunStatement has BuildParameters pack FParams into a record and executes the text. Output
 * gathers in FOut and is flushed after each piece. Bad arguments or a database that doesn't open
 * give ExitBadUse, a failed piece ExitStatementFailed.
 */
#include "engine/sql/tools/pldsql/Shell.h"

#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/sql/LocalQueryStatement.h"
#include "engine/sql/QueryStatement.h"
#include "engine/sql/tools/pldsql/ScriptScanner.h"
#include "engine/sql/tools/pldsql/ValueText.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataEngine.h"
#include "engine/storage/DataSession.h"
#include "engine/support/Clock.h"
#include "engine/support/CodePage.h"
#include "engine/support/DataTypes.h"
#include "engine/support/DateTime.h"
#include "engine/support/FormatSettings.h"

namespace peldan::pldsql {

namespace {

// Statements and the parameter record stay within what a statement handle takes.
constexpr int MaxParamPosition = 1023;
// Offsets and sizes go into 16-bit fields of TFieldDefinition, so the record can't grow past this.
constexpr std::size_t MaxParamRecordSize = 65535;
// A text this long goes to the engine as a memo.
constexpr std::size_t MemoTextSize = 513;

constexpr std::string_view Usage =
    "usage: pldsql [--plan] [--live] [--max-rows N] [--private-dir DIR] [--no-timing]\n"
    "              [--now \"yyyy-mm-dd hh:nn:ss\"] [--stop-on-error] DATABASE [SCRIPT | -e "
    "TEXT]\n";

// Folds only ASCII a to z, independent of the locale; other bytes must match exactly.
bool SameWord(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  for (std::size_t I = 0; I < A.size(); ++I) {
    char X = A[I], Y = B[I];
    if (X >= 'a' && X <= 'z') X = static_cast<char>(X - 32);
    if (Y >= 'a' && Y <= 'z') Y = static_cast<char>(Y - 32);
    if (X != Y) return false;
  }
  return true;
}

// Strips spaces and tabs only; line breaks stay.
std::string_view Trim(std::string_view S) {
  while (!S.empty() && (S.front() == ' ' || S.front() == '\t')) S.remove_prefix(1);
  while (!S.empty() && (S.back() == ' ' || S.back() == '\t')) S.remove_suffix(1);
  return S;
}

// The whole text must be a number that fits T: "12x", an empty text and 40000 for an int16_t all
// fail. std::from_chars takes no leading "+", so one is skipped here when something follows it.
template <class T>
bool ReadInteger(std::string_view Text, T& Value) {
  if (Text.empty()) return false;
  const char* First = Text.data();
  if (*First == '+' && Text.size() > 1) ++First;
  const auto [End, Error] = std::from_chars(First, Text.data() + Text.size(), Value);
  return Error == std::errc() && End == Text.data() + Text.size();
}

// Digits at Text[Pos..Pos+Count) as a number.
bool Digits(std::string_view Text, std::size_t Pos, std::size_t Count, int& Value) {
  // Bounds are checked before any character is read. Signs and blanks fail too, so "-1" is no
  // month.
  if (Pos + Count > Text.size()) return false;
  Value = 0;
  for (std::size_t I = Pos; I < Pos + Count; ++I) {
    if (Text[I] < '0' || Text[I] > '9') return false;
    Value = Value * 10 + (Text[I] - '0');
  }
  return true;
}

// The length is tested first, so the fixed positions after it exist. TryEncodeDate then decides
// whether year, month and day make a date.
bool ReadDate(std::string_view Text, int32_t& Day) {
  int Y, M, D;
  return Text.size() == 10 && Text[4] == '-' && Text[7] == '-' && Digits(Text, 0, 4, Y) &&
         Digits(Text, 5, 2, M) && Digits(Text, 8, 2, D) && TryEncodeDate(Y, M, D, Day);
}

// hh:nn:ss, optionally with .zzz.
bool ReadTime(std::string_view Text, int32_t& MSecs) {
  int H, N, S, Z = 0;
  // Only 8 characters (hh:nn:ss) or 12 (with .zzz) get through, which makes the indexes 2, 5 and 8
  // below valid. Z stays 0 in the short form.
  if (Text.size() != 8 && Text.size() != 12) return false;
  if (Text[2] != ':' || Text[5] != ':') return false;
  if (!Digits(Text, 0, 2, H) || !Digits(Text, 3, 2, N) || !Digits(Text, 6, 2, S)) return false;
  if (Text.size() == 12 && (Text[8] != '.' || !Digits(Text, 9, 3, Z))) return false;
  return TryEncodeTime(H, N, S, Z, MSecs);
}

// The date takes characters 0 to 9, a single blank stands at 10 and the time starts at 11. Stamp
// may be half filled when this returns false, so callers use it only on success.
bool ReadTimestamp(std::string_view Text, TTimeStamp& Stamp) {
  return Text.size() > 11 && Text[10] == ' ' && ReadDate(Text.substr(0, 10), Stamp.Date) &&
         ReadTime(Text.substr(11), Stamp.Time);
}

// Packs a decimal text into 32 digits, two to a byte, right-aligned with zeros in front. "-12.50"
// becomes 28 zeros and 1250, so Fraction[14] is 0x12 and Fraction[15] is 0x50; Scale is 2 and
// SignSpecialPlaces is 0x82, the sign bit plus two places.
bool ReadBcd(std::string_view Text, TBcd& Value, uint8_t& Scale) {
  bool Negative = false;
  if (!Text.empty() && (Text[0] == '-' || Text[0] == '+')) {
    Negative = Text[0] == '-';
    Text.remove_prefix(1);
  }
  const std::size_t Dot = Text.find('.');
  std::string_view Whole = Text.substr(0, Dot);
  std::string_view Fraction =
      Dot == std::string_view::npos ? std::string_view() : Text.substr(Dot + 1);
  // "5." and ".5" are accepted, but a lone "." or a bare sign has no digits and fails.
  if (Whole.empty() && Fraction.empty()) return false;
  for (std::string_view Part : {Whole, Fraction})
    for (char C : Part)
      if (C < '0' || C > '9') return false;
  while (Whole.size() > 1 && Whole.front() == '0') Whole.remove_prefix(1);
  // Without this limit the subtraction two lines down would wrap around for longer numbers.
  if (Whole.size() + Fraction.size() > 32) return false;
  std::string All = std::string(Whole) + std::string(Fraction);
  All.insert(0, 32 - All.size(), '0');
  std::memset(&Value, 0, sizeof Value);
  Value.Precision = 32;
  const bool Zero = All.find_first_not_of('0') == std::string::npos;
  // A zero never gets the sign bit, so "-0" and "0" pack to the same bytes.
  Value.SignSpecialPlaces =
      static_cast<uint8_t>((Negative && !Zero ? 0x80 : 0) | static_cast<unsigned>(Fraction.size()));
  for (std::size_t I = 0; I < 32; ++I) {
    const auto D = static_cast<uint8_t>(All[I] - '0');
    // Even positions fill the high half of a byte and odd ones the low half; the OR relies on the
    // memset above.
    Value.Fraction[I / 2] |= I % 2 == 0 ? static_cast<uint8_t>(D << 4) : D;
  }
  Scale = static_cast<uint8_t>(Fraction.size());
  return true;
}

// Reads pairs of hex digits with an optional 0x in front, so "0x1F" gives the one byte 31. An odd
// number of digits fails. "0x" alone succeeds with no bytes, and after a bad digit Bytes keeps
// what was read before it.
bool ReadHex(std::string_view Text, std::vector<uint8_t>& Bytes) {
  if (Text.size() >= 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X'))
    Text.remove_prefix(2);
  if (Text.size() % 2 != 0) return false;
  auto Nibble = [](char C) -> int {
    if (C >= '0' && C <= '9') return C - '0';
    if (C >= 'a' && C <= 'f') return C - 'a' + 10;
    if (C >= 'A' && C <= 'F') return C - 'A' + 10;
    return -1;
  };
  Bytes.clear();
  for (std::size_t I = 0; I < Text.size(); I += 2) {
    const int Hi = Nibble(Text[I]), Lo = Nibble(Text[I + 1]);
    if (Hi < 0 || Lo < 0) return false;
    Bytes.push_back(static_cast<uint8_t>(Hi * 16 + Lo));
  }
  return true;
}

// Copies the value's memory as it is, so the bytes are in the machine's own order.
template <class T>
std::vector<uint8_t> BytesOf(const T& Value) {
  std::vector<uint8_t> B(sizeof Value);
  std::memcpy(B.data(), &Value, sizeof Value);
  return B;
}

// Engine text (CP932, CR LF breaks) as output lines.
std::string OutputText(std::string_view Cp932) {
  std::string S = EngineTextToUtf8(Cp932);
  std::string Out;
  Out.reserve(S.size());
  for (std::size_t I = 0; I < S.size(); ++I) {
    // Only a CR directly before an LF is dropped; a lone CR stays in the output.
    if (S[I] == '\r' && I + 1 < S.size() && S[I + 1] == '\n') continue;
    Out += S[I];
  }
  return Out;
}

// Every execution takes no time: the tick count stands still, the date goes on.
class TFrozenTicks : public TOSClock {
 public:
  uint32_t TickCount() override { return 0; }
  double UtcDateTime() override {
    using namespace std::chrono;
    const double Seconds = duration<double>(system_clock::now().time_since_epoch()).count();
    // Days with the time as a fraction: the Unix epoch gives 25569.0 and noon on that day 25569.5.
    return 25569.0 + Seconds / 86400.0;
  }
};

}  // namespace

// ---- arguments

bool ParseArguments(const std::vector<std::string>& Arguments, TShellOptions& Options,
                    std::string& Error) {
  std::vector<std::string> Positional;
  for (std::size_t I = 0; I < Arguments.size(); ++I) {
    const std::string& A = Arguments[I];
    auto Value = [&](std::string& Into) {
      if (I + 1 >= Arguments.size()) {
        Error = A + " needs a value";
        return false;
      }
      Into = Arguments[++I];
      return true;
    };
    std::string V;
    if (A == "--plan") {
      Options.Plan = true;
    } else if (A == "--live") {
      Options.Live = true;
    } else if (A == "--no-timing") {
      Options.NoTiming = true;
    } else if (A == "--stop-on-error") {
      Options.StopOnError = true;
    } else if (A == "--max-rows") {
      if (!Value(V)) return false;
      if (!ReadInteger(V, Options.MaxRows) || Options.MaxRows < -1) {
        Error = "--max-rows takes a number from -1 up: " + V;
        return false;
      }
    } else if (A == "--private-dir") {
      if (!Value(Options.PrivateDir)) return false;
      if (Options.PrivateDir.empty()) {
        Error = "--private-dir needs a folder";
        return false;
      }
    } else if (A == "--now") {
      if (!Value(V)) return false;
      TTimeStamp Stamp;
      // The length test rules out the form with milliseconds, which ReadTimestamp alone would
      // accept.
      if (V.size() != 19 || !ReadTimestamp(V, Stamp)) {
        Error = "--now takes \"yyyy-mm-dd hh:nn:ss\": " + V;
        return false;
      }
      Options.Now = TimeStampToDateTime(Stamp);
    } else if (A == "-e") {
      if (Options.ScriptText) {
        Error = "-e given twice";
        return false;
      }
      if (!Value(V)) return false;
      Options.ScriptText = V;
    } else if (A.size() > 1 && A[0] == '-') {
      Error = "unknown option " + A;
      return false;
    } else {
      // A lone "-" also lands here, since the option test above asks for more than one character.
      Positional.push_back(A);
    }
  }
  if (Positional.empty()) {
    Error = "no DATABASE given";
    return false;
  }
  // The second positional argument is the script file, so it can't go together with a text from
  // -e.
  if (Positional.size() > 2 || (Positional.size() == 2 && Options.ScriptText)) {
    Error = "give one SCRIPT or -e TEXT";
    return false;
  }
  Options.Database = Positional[0];
  if (Positional.size() == 2) Options.ScriptFile = Positional[1];
  return true;
}

// Turns a type name and an optional text into the bytes a parameter record holds. A missing or
// blank value makes a null that still has its type and, except for BLOB, placeholder bytes of the
// usual size, because BuildParameters reserves room for nulls as well. On failure Error is set and
// R must not be used.
bool ParseParamValue(std::string_view Type, std::optional<std::string_view> Value, TParamValue& R,
                     std::string& Error) {
  R = TParamValue{};
  const bool IsVarchar = SameWord(Type, "VARCHAR");
  // VARCHAR keeps its outer blanks because they are data; other types are trimmed. A VARCHAR of
  // nothing but blanks still counts as null.
  std::string_view Text = Value ? (IsVarchar ? *Value : Trim(*Value)) : std::string_view();
  const bool Given = IsVarchar ? !Trim(Text).empty() : !Text.empty();
  R.IsNull = !Given;
  // Fixed and Bad return true and false so that each type below can finish in a single return.
  auto Fixed = [&](uint8_t DataType, std::vector<uint8_t> Bytes) {
    R.DataType = DataType;
    R.Bytes = std::move(Bytes);
    return true;
  };
  auto Bad = [&] {
    Error = "Invalid " + std::string(Type) + " value " + std::string(Text);
    return false;
  };
  // Whatever text follows NULL is ignored. The value travels as an empty string whose null flag is
  // set.
  if (SameWord(Type, "NULL")) {
    R.IsNull = true;
    return Fixed(dtString, {0});
  }
  if (SameWord(Type, "BOOLEAN")) {
    // A boolean takes two bytes in the record, hence uint16_t and not bool.
    uint16_t B = 0;
    if (Given && SameWord(Text, "TRUE"))
      B = 1;
    else if (Given && !SameWord(Text, "FALSE"))
      return Bad();
    return Fixed(dtBoolean, BytesOf(B));
  }
  if (SameWord(Type, "SMALLINT")) {
    int16_t V = 0;
    if (Given && !ReadInteger(Text, V)) return Bad();
    return Fixed(dtSmallInt, BytesOf(V));
  }
  if (SameWord(Type, "WORD")) {
    uint16_t V = 0;
    if (Given && !ReadInteger(Text, V)) return Bad();
    return Fixed(dtWord, BytesOf(V));
  }
  if (SameWord(Type, "INTEGER")) {
    int32_t V = 0;
    if (Given && !ReadInteger(Text, V)) return Bad();
    return Fixed(dtInteger, BytesOf(V));
  }
  if (SameWord(Type, "LARGEINT")) {
    int64_t V = 0;
    if (Given && !ReadInteger(Text, V)) return Bad();
    return Fixed(dtLargeInt, BytesOf(V));
  }
  if (SameWord(Type, "FLOAT")) {
    double V = 0;
    if (Given && !TryTextToFloat(Text, V, '.')) return Bad();
    return Fixed(dtFloat, BytesOf(V));
  }
  if (SameWord(Type, "BCD")) {
    TBcd V{};
    if (Given && !ReadBcd(Text, V, R.Scale)) return Bad();
    return Fixed(dtBcd, BytesOf(V));
  }
  if (SameWord(Type, "DATE")) {
    int32_t V = 0;
    if (Given && !ReadDate(Text, V)) return Bad();
    return Fixed(dtDate, BytesOf(V));
  }
  if (SameWord(Type, "TIME")) {
    int32_t V = 0;
    if (Given && !ReadTime(Text, V)) return Bad();
    return Fixed(dtTime, BytesOf(V));
  }
  if (SameWord(Type, "TIMESTAMP")) {
    TTimeStamp V;
    if (Given && !ReadTimestamp(Text, V)) return Bad();
    // The record holds a timestamp as one double in milliseconds, not as the date and time pair. V
    // is left unread for a null.
    return Fixed(dtTimestamp, BytesOf(Given ? TimeStampToMSecs(V) : 0.0));
  }
  if (IsVarchar) {
    if (!Given) return Fixed(dtString, {0});
    bool Converted = true;
    const std::string Engine = Utf8ToCp932(Text, &Converted);
    // Characters that CP932 can't express are refused rather than replaced. A zero byte is refused
    // as well, since strings are stored with a zero at the end and would be cut there.
    if (!Converted || Engine.find('\0') != std::string::npos) return Bad();
    // The size is counted in CP932 bytes, not characters. 512 bytes still make a string, 513 with
    // the closing zero; one byte more turns the value into a memo blob without that zero.
    if (Engine.size() >= MemoTextSize) {
      R.DataType = dtBlob;
      R.SubType = stMemo;
      R.Blob = true;
      R.Bytes.assign(Engine.begin(), Engine.end());
      return true;
    }
    std::vector<uint8_t> Bytes(Engine.begin(), Engine.end());
    Bytes.push_back(0);
    return Fixed(dtString, std::move(Bytes));
  }
  if (SameWord(Type, "BLOB")) {
    R.DataType = dtBlob;
    R.Blob = true;
    // "0x" gives an empty blob that is not null, while no value at all gives a null.
    if (Given && !ReadHex(Text, R.Bytes)) return Bad();
    return true;
  }
  Error = "Unknown parameter type " + std::string(Type);
  return false;
}

// ---- the shell

TShell::TShell(TDataDirectory& Folder, const TShellOptions& Options,
               std::function<void(std::string_view)> Write)
    : FFolder(Folder),
      FWrite(std::move(Write)),
      FPlan(Options.Plan),
      FLive(Options.Live),
      FMaxRows(Options.MaxRows),
      FStopOnError(Options.StopOnError) {}

// FOut is cleared even when there is no writer, so it can't pile up over a long script.
void TShell::Flush() {
  if (!FOut.empty() && FWrite) FWrite(FOut);
  FOut.clear();
}

void TShell::PrintError(uint16_t Code, std::string_view Message) {
  FOut += "ERROR " + std::to_string(Code) + " " + EscapeControlBytes(Message) + "\n";
}

// A plain function pointer can't carry an object, so the shell comes in as Owner. Messages go into
// FOut, not straight to the writer, which keeps them in order with rows and errors.
void TShell::LogRoutine(void* Owner, const std::string& Message) {
  auto* Shell = static_cast<TShell*>(Owner);
  Shell->FOut += "LOG " + OutputText(Message) + "\n";
}

bool TShell::RunScript(std::string_view Script) {
  // A UTF-8 byte order mark would otherwise be read as statement text and push a "." out of the
  // first column.
  if (Script.substr(0, 3) == "\xEF\xBB\xBF") Script.remove_prefix(3);
  TScriptScanner Scanner(Script);
  TScriptPiece Piece;
  bool AllOk = true;
  while (Scanner.Next(Piece)) {
    bool Ok = true;
    if (Piece.Kind == TScriptPiece::TKind::Statement)
      Ok = RunStatement(Piece.Text, Piece.Line, Piece.Column);
    else if (Piece.Kind == TScriptPiece::TKind::Directive)
      Ok = RunDirective(Piece.Text);
    // Flushing after each piece shows the results of one statement before the next one starts.
    Flush();
    if (!Ok) {
      AllOk = false;
      if (FStopOnError) break;
    }
  }
  Flush();
  return AllOk;
}

// Lays the parameters out one after another, each as a flag byte followed by its data. An INTEGER
// and then the VARCHAR "ab" give offsets 0 and 5 and a record of 9 bytes: 1 + 4 and 1 + 3. Blob
// contents stay outside the record, in Copies, which the caller must keep alive as long as the
// record is used.
bool TShell::BuildParameters(std::vector<TFieldDefinition>& Definitions,
                             std::vector<uint8_t>& Record,
                             std::vector<std::unique_ptr<TBlobCopy>>& Copies, std::string& Error) {
  if (FParams.empty()) return true;
  const int Highest = FParams.rbegin()->first;
  // Fills gaps in the numbering: with only 1 and 3 set, position 2 goes out as a null string, so
  // definitions run from 1 up without holes.
  static const TParamValue Unset = [] {
    TParamValue V;
    V.DataType = dtString;
    V.Bytes = {0};
    return V;
  }();
  std::size_t Offset = 0;
  for (int Position = 1; Position <= Highest; ++Position) {
    const auto It = FParams.find(Position);
    const TParamValue& P = It == FParams.end() ? Unset : It->second;
    const std::size_t Size = P.Blob ? 8 : P.Bytes.size();
    // Checked before anything is written, and it also keeps the 16-bit casts below from cutting
    // off a value.
    if (Offset + 1 + Size > MaxParamRecordSize) {
      Error = "The parameters take more than " + std::to_string(MaxParamRecordSize) + " bytes";
      return false;
    }
    TFieldDefinition D{};
    D.FieldNo = static_cast<uint16_t>(Position);
    D.Name.Set("P" + std::to_string(Position));
    D.DataType = P.DataType;
    D.SubType = P.SubType;
    D.Size = static_cast<uint16_t>(Size);
    D.Scale = P.Scale;
    D.PhysicalSize = static_cast<uint16_t>(Size);
    D.PhysicalScale = P.Scale;
    // Points at the flag byte, not at the data, which begins one byte later.
    D.Offset = static_cast<uint16_t>(Offset);
    Definitions.push_back(D);
    Record.resize(Offset + 1 + Size, 0);
    // 1 means a value is there, 0 means null.
    Record[Offset] = P.IsNull ? 0 : 1;
    // A blob's 8 bytes are its length and then the handle of its copy, 4 bytes each. For a null
    // blob they stay zero from the resize, and no copy is made.
    if (P.Blob && !P.IsNull) {
      auto Copy = std::make_unique<TBlobCopy>(P.Bytes);
      const auto Length = static_cast<uint32_t>(Copy->Bytes.size());
      const auto Handle = static_cast<uint32_t>(Copy->Handle());
      std::memcpy(&Record[Offset + 1], &Length, 4);
      std::memcpy(&Record[Offset + 5], &Handle, 4);
      Copies.push_back(std::move(Copy));
    } else if (!P.Blob) {
      std::memcpy(&Record[Offset + 1], P.Bytes.data(), Size);
    }
    Offset += 1 + Size;
  }
  return true;
}

// Runs one statement from creation to destruction and never lets a std::exception out: errors
// become ERROR lines and a false result, so RunScript can go on. Line and Column are passed on so
// that the engine knows where the text starts in the script.
bool TShell::RunStatement(const std::string& Text, int Line, int Column) {
  TQueryStatement* S = nullptr;
  bool Ok = false;
  try {
    S = TQueryStatement::Create(&FFolder);
    S->RequestLive = FLive;
    S->SetMaxRowCount(FMaxRows);
    // Set before preparing, so that messages from that step are caught too.
    S->SetLogCallback(this, &LogRoutine);
    S->PrepareStatement(Text, Line, Column);
    std::vector<TFieldDefinition> Definitions;
    std::vector<uint8_t> Record;
    std::vector<std::unique_ptr<TBlobCopy>> Copies;
    std::string Error;
    // Thrown so that this failure takes the same path as engine errors and the statement still
    // gets destroyed.
    if (!BuildParameters(Definitions, Record, Copies, Error)) throw std::runtime_error(Error);
    TDataCursor* Cursor = nullptr;
    std::string Plan;
    S->ExecuteStatement(Cursor, static_cast<uint16_t>(Definitions.size()), Definitions.data(),
                        Record.data(), static_cast<uint32_t>(Record.size()), FPlan, Plan, false,
                        false, true);
    // Rows are written while the statement still exists; anything that returns no result set
    // reports its row count instead.
    if (S->Kind == TStatementKind::skSelect && Cursor)
      WriteResultSet(*Cursor, FOut);
    else
      FOut += "(" + std::to_string(S->RowsAffected) + " rows affected)\n";
    if (FPlan && !Plan.empty()) FOut += OutputText(Plan) + "\n";
    Ok = true;
  } catch (const EPELDANEngineError& E) {
    std::string_view Message = E.what();
    const std::string Prefix = "PELDAN Engine Error # " + std::to_string(E.ErrorCode) + " ";
    // PrintError writes the code itself, so the engine's own prefix with the same number is cut to
    // avoid printing it twice.
    if (Message.substr(0, Prefix.size()) == Prefix) Message.remove_prefix(Prefix.size());
    PrintError(E.ErrorCode, OutputText(Message));
  } catch (const std::exception& E) {
    PrintError(0, OutputText(E.what()));
  }
  try {
    TQueryStatement::Destroy(S);
  } catch (const std::exception& E) {
    // A failure while destroying is printed only if the statement had succeeded, so each statement
    // yields at most one ERROR line.
    if (Ok) PrintError(0, OutputText(E.what()));
    Ok = false;
  }
  return Ok;
}

bool TShell::RunDirective(const std::string& Line) {
  std::string_view Rest = Line;
  // Skips blanks and returns the next word, empty at the end of the line. Rest is left at the
  // blank after the word, which .param below relies on. The words are views into Line and live no
  // longer than it.
  auto NextWord = [&]() {
    while (!Rest.empty() && (Rest.front() == ' ' || Rest.front() == '\t')) Rest.remove_prefix(1);
    std::size_t End = 0;
    while (End < Rest.size() && Rest[End] != ' ' && Rest[End] != '\t') ++End;
    const std::string_view Word = Rest.substr(0, End);
    Rest.remove_prefix(End);
    return Word;
  };
  auto Fail = [&](const std::string& Message) {
    PrintError(0, Message);
    return false;
  };
  const std::string_view Command = NextWord();
  auto OnOff = [&](bool& Flag) {
    const std::string_view Word = NextWord();
    // Anything after the word is an error, and the flag then keeps its old value.
    if (!Trim(Rest).empty() || !(SameWord(Word, "on") || SameWord(Word, "off")))
      return Fail("." + std::string(Command) + " takes on or off");
    Flag = SameWord(Word, "on");
    return true;
  };
  if (SameWord(Command, "plan")) return OnOff(FPlan);
  if (SameWord(Command, "live")) return OnOff(FLive);
  if (SameWord(Command, "maxrows")) {
    const std::string_view Word = NextWord();
    int32_t N = 0;
    // Parsed into a local first, so a bad number leaves FMaxRows as it was.
    if (!Trim(Rest).empty() || !ReadInteger(Word, N) || N < -1)
      return Fail(".maxrows takes a number from -1 up");
    FMaxRows = N;
    return true;
  }
  if (SameWord(Command, "param")) {
    const std::string_view First = NextWord();
    if (SameWord(First, "clear") && Trim(Rest).empty()) {
      FParams.clear();
      return true;
    }
    int N = 0;
    if (!ReadInteger(First, N) || N < 1 || N > MaxParamPosition)
      return Fail(".param takes a position from 1 to " + std::to_string(MaxParamPosition) +
                  " or clear");
    const std::string_view Type = NextWord();
    if (Type.empty()) return Fail(".param " + std::string(First) + " needs a type");
    std::optional<std::string_view> Value;
    // Drops just the one separator after the type, so a VARCHAR written after two blanks keeps the
    // second as data. Without a separator Value stays unset, and the parameter becomes null.
    if (!Rest.empty() && (Rest.front() == ' ' || Rest.front() == '\t')) Value = Rest.substr(1);
    TParamValue P;
    std::string Error;
    if (!ParseParamValue(Type, Value, P, Error)) return Fail(Error);
    // Stored only after the value was read, so a bad one leaves the earlier parameter in place. It
    // stays set for later statements until replaced or cleared.
    FParams[N] = std::move(P);
    return true;
  }
  return Fail("Unknown directive ." + std::string(Command));
}

// ---- the program

int RunShell(const std::vector<std::string>& Arguments,
             const std::function<std::string()>& ReadStandardInput,
             const std::function<void(std::string_view)>& Out, std::string& Err) {
  TShellOptions Options;
  std::string Error;
  // Arguments and script are dealt with before the engine is touched, so a mistake in them opens
  // nothing.
  if (!ParseArguments(Arguments, Options, Error)) {
    Err += "pldsql: " + Error + "\n" + std::string(Usage);
    return ExitBadUse;
  }
  std::string Script;
  if (Options.ScriptText) {
    Script = *Options.ScriptText;
  } else if (!Options.ScriptFile.empty()) {
    std::ifstream File(Options.ScriptFile, std::ios::binary);
    std::ostringstream Text;
    if (File) Text << File.rdbuf();
    // An empty file passes: inserting an empty buffer marks Text as failed, not File, and the
    // script is then empty.
    if (!File || File.bad()) {
      Err += "pldsql: cannot read the script " + Options.ScriptFile + "\n";
      return ExitBadUse;
    }
    Script = Text.str();
  } else if (ReadStandardInput) {
    Script = ReadStandardInput();
  }

  static TFrozenTicks Frozen;
  // Undoes the clock settings on every way out of the function, early returns included. It reads
  // Options by reference, which works because Options is declared earlier and so destroyed later.
  struct TClocks {
    TShellOptions& O;
    ~TClocks() {
      if (O.NoTiming) SetOSClock(nullptr);
      if (O.Now) SetEngineClock({});
    }
  } Clocks{Options};
  // Frozen is static, so the pointer handed over here doesn't depend on this call's stack.
  if (Options.NoTiming) SetOSClock(&Frozen);
  if (Options.Now) {
    const double Now = *Options.Now;
    SetEngineClock([Now] { return Now; });
  }

  InstallSQLEngine();
  TDataEngine& Engine = GetEngine();
  // The engine is shared by the process and is not shut down here, so a second call may find it
  // active already.
  if (!Engine.Active()) Engine.Activate("peldan.lck");
  TDataSession* Session = nullptr;
  TDataDirectory* Folder = nullptr;
  try {
    Session = CreateDataSession(Engine);
    if (!Options.PrivateDir.empty()) Session->SetPrivateDir(Options.PrivateDir);
    TSessionFolder* Opened = nullptr;
    if (SameWord(Options.Database, InMemoryFolderText)) {
      Opened = Session->OpenDataDirectory(InMemoryFolderText);
    } else {
      std::error_code Code;
      const std::filesystem::path Path = std::filesystem::absolute(Options.Database, Code);
      if (Code || !std::filesystem::is_directory(Path, Code)) {
        Err += "pldsql: " + Options.Database + " is not a folder\n";
        Engine.FreeSession(Session);
        return ExitBadUse;
      }
      Opened = Session->OpenDataDirectory("pldsql", Path.lexically_normal().string());
    }
    Folder = dynamic_cast<TDataDirectory*>(Opened);
    // Thrown inside the try so that the handler below reports it and frees the session.
    if (!Folder) throw std::runtime_error("the database did not open");
  } catch (const std::exception& E) {
    Err += "pldsql: cannot open " + Options.Database + ": " + OutputText(E.what()) + "\n";
    if (Session) Engine.FreeSession(Session);
    return ExitBadUse;
  }

  bool Ok = false;
  Engine.TakeCrashRepairs();
  {
    // The shell holds a reference to Folder, so its block ends before the folder is rolled back
    // and closed.
    TShell Shell(*Folder, Options, Out);
    Ok = Shell.RunScript(Script);
  }
  // What the engine mended with a loss (a table cut after a crash) is told, not left silent.
  for (const std::string& Note : Engine.TakeCrashRepairs())
    Err += "pldsql: " + OutputText(Note) + "\n";
  try {
    // What the script left open is never committed.
    if (Folder->InTransaction()) Folder->Rollback();
  } catch (const std::exception& E) {
    Err += "pldsql: rollback failed: " + OutputText(E.what()) + "\n";
    // A failed rollback changes the exit code even if every statement succeeded.
    Ok = false;
  }
  try {
    // The folder belongs to the session, so it is closed before the session is freed.
    Session->CloseDataDirectory(Folder);
    Engine.FreeSession(Session);
  } catch (const std::exception& E) {
    Err += "pldsql: " + OutputText(E.what()) + "\n";
    Ok = false;
  }
  return Ok ? ExitOk : ExitStatementFailed;
}

}  // namespace peldan::pldsql
