#pragma once
// Engine error codes, the error context of the last raise, and the engine's exception.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace peldan {

// Engine error codes. Codes 11299 to 11307 (server procedures and events) have messages
// but no names.
inline constexpr uint16_t PELDAN_NONE = 0;
inline constexpr uint16_t PELDAN_BOF = 8705;
inline constexpr uint16_t PELDAN_EOF = 8706;
inline constexpr uint16_t PELDAN_KEYORRECDELETED = 8708;
inline constexpr uint16_t PELDAN_NOCURRREC = 8709;
inline constexpr uint16_t PELDAN_RECNOTFOUND = 8710;
inline constexpr uint16_t PELDAN_ENDOFBLOB = 8711;
inline constexpr uint16_t PELDAN_HEADERCORRUPT = 8961;
inline constexpr uint16_t PELDAN_FILECORRUPT = 8962;
inline constexpr uint16_t PELDAN_MEMOCORRUPT = 8963;
inline constexpr uint16_t PELDAN_INDEXCORRUPT = 8965;
inline constexpr uint16_t PELDAN_READERR = 9217;
inline constexpr uint16_t PELDAN_WRITEERR = 9218;
inline constexpr uint16_t PELDAN_RECTOOBIG = 9477;
inline constexpr uint16_t PELDAN_TABLEFULL = 9479;
inline constexpr uint16_t PELDAN_DATABASEFULL = 9480;
inline constexpr uint16_t PELDAN_INTERNALLIMIT = 9482;
inline constexpr uint16_t PELDAN_INDEXLIMIT = 9487;
inline constexpr uint16_t PELDAN_FLDLIMIT = 9492;
inline constexpr uint16_t PELDAN_OPENBLOBLIMIT = 9494;
inline constexpr uint16_t PELDAN_BLOBLIMIT = 9498;
inline constexpr uint16_t PELDAN_KEYVIOL = 9729;
inline constexpr uint16_t PELDAN_MINVALERR = 9730;
inline constexpr uint16_t PELDAN_MAXVALERR = 9731;
inline constexpr uint16_t PELDAN_REQDERR = 9732;
inline constexpr uint16_t PELDAN_OUTOFRANGE = 9985;
inline constexpr uint16_t PELDAN_PRIMARYKEYREDEFINE = 9993;
inline constexpr uint16_t PELDAN_INVALIDBLOBOFFSET = 9998;
inline constexpr uint16_t PELDAN_INVALIDFLDTYPE = 10000;
inline constexpr uint16_t PELDAN_INVALIDVCHKSTRUCT = 10006;
inline constexpr uint16_t PELDAN_INDEXNAMEREQUIRED = 10010;
inline constexpr uint16_t PELDAN_INVALIDPASSWORD = 10015;
inline constexpr uint16_t PELDAN_INVALIDINDEXNAME = 10022;
inline constexpr uint16_t PELDAN_INVALIDIDXDESC = 10023;
inline constexpr uint16_t PELDAN_INVALIDKEY = 10026;
inline constexpr uint16_t PELDAN_INDEXEXISTS = 10027;
inline constexpr uint16_t PELDAN_INVALIDBLOBLEN = 10029;
inline constexpr uint16_t PELDAN_INVALIDBLOBHANDLE = 10030;
inline constexpr uint16_t PELDAN_TABLEOPEN = 10031;
inline constexpr uint16_t PELDAN_INVALIDFIELDNAME = 10038;
inline constexpr uint16_t PELDAN_NOSUCHFILTER = 10050;
inline constexpr uint16_t PELDAN_INVALIDFILTER = 10051;
inline constexpr uint16_t PELDAN_LOCKREADLOCK = 10221;
inline constexpr uint16_t PELDAN_LOCKREADUNLOCK = 10222;
inline constexpr uint16_t PELDAN_LOCKWRITELOCK = 10223;
inline constexpr uint16_t PELDAN_LOCKWRITEUNLOCK = 10224;
inline constexpr uint16_t PELDAN_READLOCK = 10225;
inline constexpr uint16_t PELDAN_READUNLOCK = 10226;
inline constexpr uint16_t PELDAN_WRITELOCK = 10227;
inline constexpr uint16_t PELDAN_WRITEUNLOCK = 10228;
inline constexpr uint16_t PELDAN_TRANSLOCK = 10229;
inline constexpr uint16_t PELDAN_TRANSUNLOCK = 10230;
inline constexpr uint16_t PELDAN_LOCKED = 10241;
inline constexpr uint16_t PELDAN_UNLOCKFAILED = 10242;
inline constexpr uint16_t PELDAN_NEEDEXCLACCESS = 10253;
inline constexpr uint16_t PELDAN_RECLOCKFAILED = 10258;
inline constexpr uint16_t PELDAN_NOTSUFFTABLERIGHTS = 10498;
inline constexpr uint16_t PELDAN_NOTABLOB = 10753;
inline constexpr uint16_t PELDAN_OSENOENT = 11010;
inline constexpr uint16_t PELDAN_OSEMFILE = 11012;
inline constexpr uint16_t PELDAN_OSEACCES = 11013;
inline constexpr uint16_t PELDAN_OSEBADF = 11014;
inline constexpr uint16_t PELDAN_OSENOMEM = 11016;
inline constexpr uint16_t PELDAN_OSENODEV = 11023;
inline constexpr uint16_t PELDAN_OSENOTSAM = 11025;
inline constexpr uint16_t PELDAN_OSUNKNOWN = 11047;
inline constexpr uint16_t PELDAN_REMOTECOMMLOST = 11276;
inline constexpr uint16_t PELDAN_REMOTEENCRYPTREQ = 11277;
inline constexpr uint16_t PELDAN_REMOTEUNKNOWN = 11279;
inline constexpr uint16_t PELDAN_REMOTECONNECT = 11280;
inline constexpr uint16_t PELDAN_REMOTENOLOGIN = 11281;
inline constexpr uint16_t PELDAN_REMOTEMAXCONNECT = 11282;
inline constexpr uint16_t PELDAN_REMOTEADDRESSBLOCK = 11283;
inline constexpr uint16_t PELDAN_REMOTECALLBACK = 11284;
inline constexpr uint16_t PELDAN_REMOTECALLBACKERR = 11285;
inline constexpr uint16_t PELDAN_REMOTEVERSION = 11286;
inline constexpr uint16_t PELDAN_REMOTEINVLOGIN = 11287;
inline constexpr uint16_t PELDAN_REMOTENOTAUTH = 11288;
inline constexpr uint16_t PELDAN_REMOTENOTADMIN = 11289;
inline constexpr uint16_t PELDAN_REMOTEINVUSER = 11290;
inline constexpr uint16_t PELDAN_REMOTENOUSER = 11291;
inline constexpr uint16_t PELDAN_REMOTEDUPUSER = 11292;
inline constexpr uint16_t PELDAN_REMOTEINVDB = 11293;
inline constexpr uint16_t PELDAN_REMOTENODB = 11294;
inline constexpr uint16_t PELDAN_REMOTEDUPDB = 11295;
inline constexpr uint16_t PELDAN_REMOTEINVDBUSER = 11296;
inline constexpr uint16_t PELDAN_REMOTENODBUSER = 11297;
inline constexpr uint16_t PELDAN_REMOTEDUPDBUSER = 11298;
inline constexpr uint16_t PELDAN_REMOTEINVREQUEST = 11308;
inline constexpr uint16_t PELDAN_IMPORTERROR = 11309;
inline constexpr uint16_t PELDAN_EXPORTERROR = 11310;
inline constexpr uint16_t PELDAN_LOADSTREAMERROR = 11312;
inline constexpr uint16_t PELDAN_SAVESTREAMERROR = 11313;
inline constexpr uint16_t PELDAN_TRIGGERERROR = 11314;
inline constexpr uint16_t PELDAN_SQLPARSE = 11949;
inline constexpr uint16_t PELDAN_SQLEXEC = 11950;
inline constexpr uint16_t PELDAN_OLDVERSION = 12035;
inline constexpr uint16_t PELDAN_BADSIGNATURE = 12036;
inline constexpr uint16_t PELDAN_SEARCHCOLREQD = 12292;
inline constexpr uint16_t PELDAN_TABLEEXISTS = 13060;
inline constexpr uint16_t PELDAN_COMPRESS = 15001;
inline constexpr uint16_t PELDAN_UNCOMPRESS = 15002;
inline constexpr uint16_t PELDAN_CANNOTLOADLDDRV = 15878;

// Engine short strings (names, context texts, messages) hold at most this many bytes.
inline constexpr std::size_t MaxShortStringLength = 255;

// The engine's record of its last raised error; filled by TDataEngine::RaiseError.
struct TEngineErrorContext {
  uint16_t ErrorCode = 0;
  uint32_t OSError = 0;
  uint32_t SocketError = 0;
  std::string Server;
  std::string User;
  std::string Database;
  std::string Table;
  std::string Field;
  std::string Index;
  std::string Message;
  std::string Procedure;
  std::string Event;
  uint32_t Line = 0;
  uint32_t Column = 0;
  // The record a failure is about (a record whose bytes fail their hash); 0 for none.
  uint32_t RecordID = 0;
};

// What a caller knows about a failure; fields left out stay empty or 0.
// In declaration order, so designated initialisers work: {.Table = Name, .Index = IndexName}.
struct TErrorArgs {
  std::string_view Server{};
  std::string_view User{};
  std::string_view Database{};
  std::string_view Table{};
  std::string_view Field{};
  std::string_view Index{};
  std::string_view Message{};
  std::string_view Procedure{};
  std::string_view Event{};
  uint32_t Line = 0;
  uint32_t Column = 0;
  // The operating system's error code behind the failure; 0 takes the engine's last recorded one.
  uint32_t OSError = 0;
  uint32_t RecordID = 0;
};

// A text cut to an engine short string (MaxShortStringLength bytes).
std::string CutShortString(std::string Text);

// The message of a code filled from a context ("An unknown error occurred" for codes without
// a message), at most MaxShortStringLength bytes.
std::string FormatEngineErrorMessage(uint16_t Code, const TEngineErrorContext& Context);

// The PELDAN_ name of a code; empty when it has none.
std::string_view EngineErrorName(uint16_t Code);

// The raw message format of a code.
std::string_view EngineErrorFormat(uint16_t Code);

// Base of every database error, engine errors and component misuse alike.
class EDatabaseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The exception every engine failure reaches callers as.
class EPELDANEngineError : public EDatabaseError {
 public:
  // Message "PELDAN Engine Error # <code> <EngineMessage>", fields copied from the context.
  EPELDANEngineError(const TEngineErrorContext& Context, const std::string& EngineMessage);

  uint16_t ErrorCode = 0;
  uint32_t OSErrorCode = 0;
  uint32_t SocketErrorCode = 0;
  std::string ErrorServer;
  std::string ErrorUser;
  std::string ErrorDatabase;
  std::string ErrorTable;
  std::string ErrorField;
  std::string ErrorIndex;
  std::string ErrorMessage;
  std::string ErrorProcedure;
  std::string ErrorEvent;
  uint32_t ErrorLine = 0;
  uint32_t ErrorColumn = 0;
  uint32_t ErrorRecordID = 0;
};

}  // namespace peldan
