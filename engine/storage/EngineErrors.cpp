/*
 * Turns engine error codes into names and readable messages, and carries them in an exception. One
 * table, searched by code, holds for each error its name, its message format and the list of
 * context values that fill the placeholders. Formatting walks the format once and takes the next
 * listed value at each placeholder. The exception does not format anything itself: it receives a
 * finished message along with the context, and keeps the separate context values for callers that
 * want more than the text.
 */
#include "engine/storage/EngineErrors.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <string>

#include "engine/support/CodePage.h"

namespace peldan {

namespace {

// Context fields a message format may take, in the order its placeholders use them.
enum class A : uint8_t {
  // Being first, this has the value 0, which is also what the unused argument slots of an entry
  // hold. Only ArgCount tells such a slot from a real request for the server.
  Server,
  User,
  Database,
  Table,
  Field,
  Index,
  Message,
  Procedure,
  Event,
  // From here on the values are numbers, served by NumberArg for %u; those above are texts, served
  // by TextArg for %s. A new value needs a case in one of the two functions, or it prints as
  // nothing or 0.
  Line,
  Column,
  OSError
};

// One row of the error table. Values are matched to placeholders by position alone, so rewording a
// format so that its placeholders change order means reordering the argument list too. Code 9729
// names the index before the table, and therefore lists Index, then Table.
struct TErrorEntry {
  // The search key; a new row has to go in at its sorted place, because the lookup is a binary
  // search.
  uint16_t Code;
  // May be empty, as for 11299, where the row has a message but no name.
  std::string_view Name;
  // Only %s and %u are understood as placeholders; any other use of a percent sign is printed as
  // it stands.
  std::string_view Format;
  // Room for four values, which code 10051 uses in full: table, message, line and column.
  std::array<A, 4> Args;
  // May exceed the number of placeholders, in which case the surplus is never looked at: 11290
  // lists the server but its text has no placeholder.
  std::size_t ArgCount;

  // Being constexpr, it lets the whole table be built at compile time. A row with more than four
  // arguments would write past the array, which a constant expression does not allow, so the
  // mistake stops the build.
  constexpr TErrorEntry(uint16_t C, std::string_view N, std::string_view F,
                        std::initializer_list<A> L)
      : Code(C), Name(N), Format(F), Args{}, ArgCount(L.size()) {
    std::size_t I = 0;
    for (A X : L) Args[I++] = X;
  }
};

// Sorted by code.
constexpr TErrorEntry ErrorTable[] = {
    {0, "PELDAN_NONE", "An unknown error occurred", {}},
    {8705, "PELDAN_BOF", "Beginning of table '%s' unexpectedly encountered", {A::Table}},
    {8706, "PELDAN_EOF", "End of table '%s' unexpectedly encountered", {A::Table}},
    {8708,
     "PELDAN_KEYORRECDELETED",
     "Record has been changed or deleted by another user, session, or table cursor in the table "
     "'%s'",
     {A::Table}},
    {8709, "PELDAN_NOCURRREC", "No current record in the table '%s'", {A::Table}},
    {8710, "PELDAN_RECNOTFOUND", "Record not found in the table '%s'", {A::Table}},
    {8711,
     "PELDAN_ENDOFBLOB",
     "End of BLOB field in the table '%s' reached prematurely",
     {A::Table}},
    {8961, "PELDAN_HEADERCORRUPT", "Header information corrupt in the table '%s'", {A::Table}},
    {8962, "PELDAN_FILECORRUPT", "Data record buffers corrupt in the table '%s'", {A::Table}},
    {8963, "PELDAN_MEMOCORRUPT", "BLOB block buffers corrupt in the table '%s'", {A::Table}},
    {8965, "PELDAN_INDEXCORRUPT", "Index page buffers corrupt in the table '%s'", {A::Table}},
    {9217, "PELDAN_READERR", "Error reading from the table or backup file '%s'", {A::Table}},
    {9218, "PELDAN_WRITEERR", "Error writing to the table or backup file '%s'", {A::Table}},
    {9477, "PELDAN_RECTOOBIG", "Maximum record size exceeded in the table '%s'", {A::Table}},
    {9479,
     "PELDAN_TABLEFULL",
     "The table '%s' is full and cannot contain any more data",
     {A::Table}},
    {9480,
     "PELDAN_DATABASEFULL",
     "The database '%s' is full and cannot contain any more tables",
     {A::Database}},
    {9482, "PELDAN_INTERNALLIMIT", "Too many filters defined for the table '%s'", {A::Table}},
    {9487,
     "PELDAN_INDEXLIMIT",
     "Maximum or minimum limits on the index page size, the number of indexes, or the number of "
     "fields in an index exceeded in the table '%s'",
     {A::Table}},
    {9492,
     "PELDAN_FLDLIMIT",
     "Maximum or minimum limits on number of fields exceeded in the table '%s'",
     {A::Table}},
    {9494, "PELDAN_OPENBLOBLIMIT", "Too many BLOBs opened in the table '%s'", {A::Table}},
    {9498,
     "PELDAN_BLOBLIMIT",
     "Too many BLOB fields or invalid BLOB block size specified for the table '%s'",
     {A::Table}},
    {9729,
     "PELDAN_KEYVIOL",
     "Duplicate key found in the index '%s' of the table '%s'",
     {A::Index, A::Table}},
    {9730,
     "PELDAN_MINVALERR",
     "The value for the field '%s' in the table '%s' is below the minimum allowable value",
     {A::Field, A::Table}},
    {9731,
     "PELDAN_MAXVALERR",
     "The value for the field '%s' in the table '%s' is above the maximum allowable value",
     {A::Field, A::Table}},
    {9732,
     "PELDAN_REQDERR",
     "A value must be provided for the field '%s' in the table '%s'",
     {A::Field, A::Table}},
    {9985,
     "PELDAN_OUTOFRANGE",
     "Invalid field number or name '%s' specified for the table '%s'",
     {A::Field, A::Table}},
    {9993,
     "PELDAN_PRIMARYKEYREDEFINE",
     "A primary index is already defined for the table '%s' and cannot be added again",
     {A::Table}},
    {9998,
     "PELDAN_INVALIDBLOBOFFSET",
     "Invalid BLOB offset into the table '%s' specified",
     {A::Table}},
    {10000,
     "PELDAN_INVALIDFLDTYPE",
     "Invalid field definition specified for the field '%s' in the table '%s'",
     {A::Field, A::Table}},
    {10006,
     "PELDAN_INVALIDVCHKSTRUCT",
     "Invalid default expression or min/max constraint specified for the field '%s' in the table "
     "'%s'",
     {A::Field, A::Table}},
    {10010,
     "PELDAN_INDEXNAMEREQUIRED",
     "The secondary index name is missing or not specified for the table '%s'",
     {A::Table}},
    {10015,
     "PELDAN_INVALIDPASSWORD",
     "Password provided for the table '%s' is invalid",
     {A::Table}},
    {10022,
     "PELDAN_INVALIDINDEXNAME",
     "Invalid secondary index name '%s' specified for the table '%s'",
     {A::Index, A::Table}},
    {10023,
     "PELDAN_INVALIDIDXDESC",
     "Invalid field number '%s' specified in the index '%s' for the table '%s'",
     {A::Field, A::Index, A::Table}},
    {10026,
     "PELDAN_INVALIDKEY",
     "Invalid key size specified in the index '%s' for the table '%s'",
     {A::Index, A::Table}},
    {10027,
     "PELDAN_INDEXEXISTS",
     "The secondary index '%s' already exists for the table '%s'",
     {A::Index, A::Table}},
    {10029, "PELDAN_INVALIDBLOBLEN", "Invalid BLOB length in the table '%s'", {A::Table}},
    {10030,
     "PELDAN_INVALIDBLOBHANDLE",
     "Invalid BLOB handle for the table '%s' specified",
     {A::Table}},
    {10031, "PELDAN_TABLEOPEN", "The table '%s' is already in use", {A::Table}},
    {10038,
     "PELDAN_INVALIDFIELDNAME",
     "Invalid or duplicate field name '%s' specified for the table '%s'",
     {A::Field, A::Table}},
    {10050,
     "PELDAN_NOSUCHFILTER",
     "Invalid filter handle specified for the table '%s'",
     {A::Table}},
    {10051,
     "PELDAN_INVALIDFILTER",
     "Filter error for the table '%s' - %s at line %u, column %u",
     {A::Table, A::Message, A::Line, A::Column}},
    {10221,
     "PELDAN_LOCKREADLOCK",
     "Cannot read lock the lock file for the database '%s'",
     {A::Database}},
    {10222,
     "PELDAN_LOCKREADUNLOCK",
     "Cannot read unlock the lock file for the database '%s'",
     {A::Database}},
    {10223,
     "PELDAN_LOCKWRITELOCK",
     "Cannot write lock the lock file for the database '%s'",
     {A::Database}},
    {10224,
     "PELDAN_LOCKWRITEUNLOCK",
     "Cannot write unlock the lock file for the database '%s'",
     {A::Database}},
    {10225, "PELDAN_READLOCK", "Cannot read lock the table '%s'", {A::Table}},
    {10226, "PELDAN_READUNLOCK", "Cannot read unlock the table '%s'", {A::Table}},
    {10227, "PELDAN_WRITELOCK", "Cannot write lock the table '%s'", {A::Table}},
    {10228, "PELDAN_WRITEUNLOCK", "Cannot write unlock the table '%s'", {A::Table}},
    {10229, "PELDAN_TRANSLOCK", "Transaction cannot lock the database '%s'", {A::Database}},
    {10230, "PELDAN_TRANSUNLOCK", "Transaction cannot unlock the database '%s'", {A::Database}},
    {10241, "PELDAN_LOCKED", "Cannot lock the table '%s'", {A::Table}},
    {10242,
     "PELDAN_UNLOCKFAILED",
     "Cannot unlock the table or record in the table '%s'",
     {A::Table}},
    {10253, "PELDAN_NEEDEXCLACCESS", "The table '%s' must be opened exclusively", {A::Table}},
    {10258, "PELDAN_RECLOCKFAILED", "Cannot lock record in the table '%s'", {A::Table}},
    {10498,
     "PELDAN_NOTSUFFTABLERIGHTS",
     "Insufficient rights to the table '%s', a password is required",
     {A::Table}},
    {10753,
     "PELDAN_NOTABLOB",
     "Invalid BLOB field '%s' specified for the table '%s'",
     {A::Field, A::Table}},
    {11010, "PELDAN_OSENOENT", "Table or backup file '%s' does not exist", {A::Table}},
    {11012,
     "PELDAN_OSEMFILE",
     "Too many operating system files open while attempting to open the table '%s'",
     {A::Table}},
    {11013, "PELDAN_OSEACCES", "Access denied to table or backup file '%s'", {A::Table}},
    {11014,
     "PELDAN_OSEBADF",
     "Invalid operating system file handle for the table '%s'",
     {A::Table}},
    {11016,
     "PELDAN_OSENOMEM",
     "There is insufficient operating system memory available for the current operation",
     {}},
    {11023,
     "PELDAN_OSENODEV",
     "Access denied to logical operating system device for the table '%s'",
     {A::Table}},
    {11025, "PELDAN_OSENOTSAM", "The table or backup file '%s' has been moved", {A::Table}},
    {11047,
     "PELDAN_OSUNKNOWN",
     "An unknown operating system error %u occurred with the table or backup file '%s'",
     {A::OSError, A::Table}},
    {11276,
     "PELDAN_REMOTECOMMLOST",
     "The connection to the database server at '%s' has been lost",
     {A::Server}},
    {11277,
     "PELDAN_REMOTEENCRYPTREQ",
     "The database server at '%s' requires an encrypted connection",
     {A::Server}},
    {11279,
     "PELDAN_REMOTEUNKNOWN",
     "An unknown error ('%s') occurred with the connection to the database server at '%s', please "
     "check the server log",
     {A::Message, A::Server}},
    {11280,
     "PELDAN_REMOTECONNECT",
     "A connection to the database server at '%s' cannot be established",
     {A::Server}},
    {11281,
     "PELDAN_REMOTENOLOGIN",
     "A connection to the database server at '%s' cannot be established, the server is not "
     "accepting new logins",
     {A::Server}},
    {11282,
     "PELDAN_REMOTEMAXCONNECT",
     "A connection to the database server at '%s' cannot be established, the maximum number of "
     "server or user connections has been reached",
     {A::Server}},
    {11283,
     "PELDAN_REMOTEADDRESSBLOCK",
     "A connection to the database server at '%s' cannot be established, the client address is "
     "blocked",
     {A::Server}},
    {11284, "PELDAN_REMOTECALLBACK", "An unknown error occurred", {}},
    {11285,
     "PELDAN_REMOTECALLBACKERR",
     "A server callback error occurred for the database server at '%s'",
     {A::Server}},
    {11286,
     "PELDAN_REMOTEVERSION",
     "A call to the database server at '%s' failed, the client engine version does not match the "
     "server",
     {A::Server}},
    {11287,
     "PELDAN_REMOTEINVLOGIN",
     "A connection to the database server at '%s' cannot be established, the login information "
     "provided is invalid",
     {A::Server}},
    {11288,
     "PELDAN_REMOTENOTAUTH",
     "The user '%s' is not authorized to perform this operation with the database '%s' on the "
     "database server at '%s'",
     {A::User, A::Database, A::Server}},
    {11289,
     "PELDAN_REMOTENOTADMIN",
     "The user '%s' is not authorized to perform administration functions on the database server "
     "at '%s'",
     {A::User, A::Server}},
    {11290, "PELDAN_REMOTEINVUSER", "The user name is either invalid or blank", {A::Server}},
    {11291,
     "PELDAN_REMOTENOUSER",
     "The user '%s' does not exist on the database server at '%s'",
     {A::User, A::Server}},
    {11292,
     "PELDAN_REMOTEDUPUSER",
     "The user '%s' already exists on the database server at '%s'",
     {A::User, A::Server}},
    {11293,
     "PELDAN_REMOTEINVDB",
     "The database name or directory is either invalid or blank",
     {A::Server}},
    {11294,
     "PELDAN_REMOTENODB",
     "The database '%s' does not exist on the database server at '%s'",
     {A::Database, A::Server}},
    {11295,
     "PELDAN_REMOTEDUPDB",
     "The database '%s' already exists on the database server at '%s'",
     {A::Database, A::Server}},
    {11296,
     "PELDAN_REMOTEINVDBUSER",
     "The database user name is either invalid or blank",
     {A::Server}},
    {11297,
     "PELDAN_REMOTENODBUSER",
     "The database user '%s' does not exist for the database '%s' on the database server at '%s'",
     {A::User, A::Database, A::Server}},
    {11298,
     "PELDAN_REMOTEDUPDBUSER",
     "The database user '%s' already exists for the database '%s' on the database server at '%s'",
     {A::User, A::Database, A::Server}},
    {11299, "", "The procedure name is either invalid or blank", {A::Server}},
    {11300,
     "",
     "The procedure '%s' does not exist on the database server at '%s'",
     {A::Procedure, A::Server}},
    {11301,
     "",
     "The procedure '%s' already exists on the database server at '%s'",
     {A::Procedure, A::Server}},
    {11302, "", "The procedure user name is either invalid or blank", {A::Server}},
    {11303,
     "",
     "The procedure user '%s' does not exist for the database '%s' on the database server at '%s'",
     {A::User, A::Procedure, A::Server}},
    {11304,
     "",
     "The procedure user '%s' already exists for the database '%s' on the database server at '%s'",
     {A::User, A::Procedure, A::Server}},
    {11305, "", "The event name is either invalid or blank", {A::Server}},
    {11306,
     "",
     "The event '%s' does not exist on the database server at '%s'",
     {A::Event, A::Server}},
    {11307,
     "",
     "The event '%s' already exists on the database server at '%s'",
     {A::Event, A::Server}},
    {11308,
     "PELDAN_REMOTEINVREQUEST",
     "An invalid or unknown request was made to the database server at '%s'",
     {A::Server}},
    {11309,
     "PELDAN_IMPORTERROR",
     "An error occurred during the import into the table '%s' - %s",
     {A::Table, A::Message, A::Line, A::Column}},
    {11310,
     "PELDAN_EXPORTERROR",
     "An error occurred during the export from the table '%s' - %s",
     {A::Table, A::Message}},
    {11312,
     "PELDAN_LOADSTREAMERROR",
     "An error occurred during the loading of a stream into the table '%s' - %s",
     {A::Table, A::Message}},
    {11313,
     "PELDAN_SAVESTREAMERROR",
     "An error occurred during the saving of the table '%s' to a stream - %s",
     {A::Table, A::Message}},
    {11314,
     "PELDAN_TRIGGERERROR",
     "An error occurred during a trigger on the table '%s' - %s",
     {A::Table, A::Message}},
    {11949,
     "PELDAN_SQLPARSE",
     "SQL parsing error - %s at line %u, column %u",
     {A::Message, A::Line, A::Column}},
    {11950, "PELDAN_SQLEXEC", "SQL execution error - %s", {A::Message}},
    {12035, "PELDAN_OLDVERSION", "The table '%s' is not the correct version", {A::Table}},
    {12036, "PELDAN_BADSIGNATURE", "The table or backup file '%s' is not valid", {A::Table}},
    {12292,
     "PELDAN_SEARCHCOLREQD",
     "Invalid field '%s' specified for the index '%s' in the table '%s'",
     {A::Field, A::Index, A::Table}},
    {13060, "PELDAN_TABLEEXISTS", "The table '%s' already exists", {A::Table}},
    {15001, "PELDAN_COMPRESS", "Error compressing data", {}},
    {15002, "PELDAN_UNCOMPRESS", "Error uncompressing data", {}},
    {15878,
     "PELDAN_CANNOTLOADLDDRV",
     "The locale support for the table '%s' is not available or installed",
     {A::Table}},
};

// Used for codes that are not in the table; it reads the same as the text of code 0, so the
// message alone does not tell the two apart.
constexpr std::string_view UnknownErrorMessage = "An unknown error occurred";

// Returns the row for exactly this code, or null if there is none. Callers must test for null.
const TErrorEntry* FindEntry(uint16_t Code) {
  const auto* End = std::end(ErrorTable);
  // Finds the first row whose code is not below the one sought. For 8708 that is its own row; for
  // 8707, which is not listed, it is also the row of 8708, so the codes are compared again below.
  const auto* It = std::lower_bound(std::begin(ErrorTable), End, Code,
                                    [](const TErrorEntry& E, uint16_t C) { return E.Code < C; });
  // The end test has to come first: a code above the last row, such as 20000, gives End, which
  // must not be dereferenced.
  return (It != End && It->Code == Code) ? It : nullptr;
}

// Picks the text for a %s placeholder. The result is a view and not a copy, so it may be used only
// while the context's text exists.
std::string_view TextArg(A Arg, const TEngineErrorContext& C) {
  switch (Arg) {
    case A::Server:
      return C.Server;
    case A::User:
      return C.User;
    case A::Database:
      return C.Database;
    case A::Table:
      return C.Table;
    case A::Field:
      return C.Field;
    case A::Index:
      return C.Index;
    case A::Message:
      return C.Message;
    case A::Procedure:
      return C.Procedure;
    case A::Event:
      return C.Event;
    // Line, Column and OSError come here, so a row that pairs one of them with %s prints nothing
    // at that place.
    default:
      return {};
  }
}

// The counterpart of TextArg for %u placeholders.
uint32_t NumberArg(A Arg, const TEngineErrorContext& C) {
  switch (Arg) {
    case A::Line:
      return C.Line;
    case A::Column:
      return C.Column;
    case A::OSError:
      return C.OSError;
    // A text value paired with %u by mistake prints as 0.
    default:
      return 0;
  }
}

}  // namespace

// Shortens a text to the limit for short strings, measured in bytes. The argument is taken by
// value, so the caller's string stays whole unless it is moved in. Besides the messages here, the
// backup's length-prefixed strings and the password lookup depend on this cut.
std::string CutShortString(std::string Text) {
  Text.resize(CutToByteWidth(Text, MaxShortStringLength));
  return Text;
}

// An empty result has two meanings: the code is unknown, or its row has no name. The view points
// at constant text and stays valid for the whole run.
std::string_view EngineErrorName(uint16_t Code) {
  const TErrorEntry* E = FindEntry(Code);
  return E ? E->Name : std::string_view{};
}

// Gives the raw format with its placeholders still in it; FormatEngineErrorMessage fills them. An
// unknown code gets the general text, so the result is never empty.
std::string_view EngineErrorFormat(uint16_t Code) {
  const TErrorEntry* E = FindEntry(Code);
  return E ? E->Format : UnknownErrorMessage;
}

// Builds the message for a code from the context. With code 9729, index ByName and table orders,
// the first %s takes Index and the second Table, giving "Duplicate key found in the index 'ByName'
// of the table 'orders'".
std::string FormatEngineErrorMessage(uint16_t Code, const TEngineErrorContext& Context) {
  const TErrorEntry* E = FindEntry(Code);
  if (!E) return std::string(UnknownErrorMessage);
  std::string Out;
  // Position in the argument list, moved on by one at each placeholder, whichever kind it is.
  std::size_t Next = 0;
  const std::string_view F = E->Format;
  // Only the format is scanned, never the text already put in, so a table name that itself
  // contains %s appears unchanged.
  for (std::size_t I = 0; I < F.size(); ++I) {
    // The bounds test guards the look at the following character; a percent sign at the very end
    // is copied like any other character.
    if (F[I] == '%' && I + 1 < F.size() && (F[I + 1] == 's' || F[I + 1] == 'u')) {
      const bool Number = F[I + 1] == 'u';
      // Server is only a filler for when the list has run out; Have, set below, keeps it from
      // being printed.
      const A Arg = Next < E->ArgCount ? E->Args[Next] : A::Server;
      const bool Have = Next < E->ArgCount;
      ++Next;
      // Steps over the letter after the percent sign; the loop's own increment then moves to the
      // next character.
      ++I;
      // A placeholder without a listed argument becomes 0 for %u and nothing for %s, so a short
      // list cannot cause a read past it.
      if (Number)
        Out += std::to_string(Have ? NumberArg(Arg, Context) : 0u);
      else if (Have)
        Out += TextArg(Arg, Context);
    } else {
      Out += F[I];
    }
  }
  // The cut applies to the finished message, so long context values can cost the end of the
  // sentence.
  return CutShortString(std::move(Out));
}

// Puts a prefix with the code before the given message, for example "PELDAN Engine Error # 9729
// Duplicate key found...". The prefix is added after any cut of the message, so the full text can
// be longer than a short string. ErrorMessage holds the context's own message value, not this
// combined text.
EPELDANEngineError::EPELDANEngineError(const TEngineErrorContext& Context,
                                       const std::string& EngineMessage)
    : EDatabaseError("PELDAN Engine Error # " + std::to_string(Context.ErrorCode) + " " +
                     EngineMessage),
      ErrorCode(Context.ErrorCode),
      OSErrorCode(Context.OSError),
      SocketErrorCode(Context.SocketError),
      ErrorServer(Context.Server),
      ErrorUser(Context.User),
      ErrorDatabase(Context.Database),
      ErrorTable(Context.Table),
      ErrorField(Context.Field),
      ErrorIndex(Context.Index),
      ErrorMessage(Context.Message),
      ErrorProcedure(Context.Procedure),
      ErrorEvent(Context.Event),
      ErrorLine(Context.Line),
      ErrorColumn(Context.Column),
      ErrorRecordID(Context.RecordID) {}

}  // namespace peldan
