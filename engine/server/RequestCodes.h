#pragma once
// Request codes of the client/server protocol, the version thresholds that switch optional
// parameters, and the kinds of server callbacks.

#include <cstdint>
#include <string_view>

namespace peldan {

// Request codes; in a reply the same field holds the result code.
enum TRequestCode : uint16_t {
  REQUEST_CONNECTPARAMS = 0,
  REQUEST_PING = 1,
  REQUEST_RECONNECT = 10,
  REQUEST_LOGIN = 20,
  REQUEST_LOGOUT = 30,
  REQUEST_SESSIONPARAMS = 40,
  REQUEST_DELALLMEMTABLES = 41,
  REQUEST_GETTABLENAMES = 50,
  REQUEST_OPENDATADIR = 60,
  REQUEST_CLOSEDATADIR = 70,
  REQUEST_ADDPASSWORD = 80,
  REQUEST_DELPASSWORD = 90,
  REQUEST_DELALLPASSWORDS = 100,
  REQUEST_STARTTRANS = 110,
  REQUEST_COMMITTRANS = 120,
  REQUEST_ROLLBACKTRANS = 130,
  REQUEST_BACKUP = 131,
  REQUEST_BACKUPINFO = 132,
  REQUEST_RESTORE = 133,
  REQUEST_CREATECURSOR = 140,
  REQUEST_OPENCURSOR = 150,
  REQUEST_CLOSECURSOR = 160,
  REQUEST_FREECURSOR = 170,
  REQUEST_SETINDEXNAME = 180,
  REQUEST_SETTOBEGIN = 190,
  REQUEST_SETTOEND = 200,
  REQUEST_SETTORECNO = 210,
  REQUEST_SETTOCURSOR = 220,
  REQUEST_GETCURRECORD = 230,
  REQUEST_CLONECURRECORD = 240,
  REQUEST_GETNEXTRECORD = 250,
  REQUEST_GETPRIORRECORD = 260,
  REQUEST_APPENDRECORD = 270,
  REQUEST_MODIFYRECORD = 280,
  REQUEST_DELETERECORD = 290,
  REQUEST_CANCELRECORD = 300,
  REQUEST_FLUSHBUFFERS = 310,
  REQUEST_FLUSHOSBUFFERS = 320,
  REQUEST_REFRESH = 330,
  REQUEST_SETTOBOOKMARK = 340,
  REQUEST_FIND = 350,
  REQUEST_LOCATE = 360,
  REQUEST_SETRANGE = 370,
  REQUEST_RESETRANGE = 380,
  REQUEST_LOCKTABLE = 390,
  REQUEST_UNLOCKTABLE = 400,
  REQUEST_UNLOCKRECORD = 410,
  REQUEST_LOCKSEMAPHORE = 420,
  REQUEST_UNLOCKSEMAPHORE = 430,
  REQUEST_GETDATAHEADER = 440,
  REQUEST_TABLEEXISTS = 450,
  REQUEST_TABLESIZE = 451,
  REQUEST_CREATETABLE = 470,
  REQUEST_ALTERTABLE = 480,
  REQUEST_REPAIRTABLE = 490,
  REQUEST_UPGRADETABLE = 500,
  REQUEST_EMPTYTABLE = 510,
  REQUEST_DELETETABLE = 520,
  REQUEST_RENAMETABLE = 530,
  REQUEST_OPTIMIZETABLE = 540,
  REQUEST_COPYTABLE = 550,
  REQUEST_IMPORTTABLE = 560,
  REQUEST_EXPORTTABLE = 570,
  REQUEST_LOADFROMSTREAM = 580,
  REQUEST_SAVETOSTREAM = 590,
  REQUEST_ADDPRIMARYINDEX = 600,
  REQUEST_ADDSECONDARYINDEX = 610,
  REQUEST_DELETEINDEX = 620,
  REQUEST_DELETEALLINDEXES = 630,
  REQUEST_OPENBLOB = 640,
  REQUEST_FREEBLOB = 650,
  REQUEST_FREEALLBLOBS = 660,
  REQUEST_GETBLOB = 670,
  REQUEST_PUTBLOB = 680,
  REQUEST_TRUNCATEBLOB = 690,
  REQUEST_GETBLOBSIZE = 700,
  REQUEST_TEXTINDEXPARAMS = 710,
  REQUEST_ADDEXPRFILTER = 720,
  REQUEST_ADDCALLBACKFILTER = 730,
  REQUEST_DROPFILTER = 740,
  REQUEST_ACTIVATEFILTER = 750,
  REQUEST_DEACTIVATEFILTER = 760,
  REQUEST_GETFILTEROPTIMIZELEVEL = 770,
  REQUEST_CALLBACKRESPONSE = 780,
  REQUEST_CREATESTMT = 790,
  REQUEST_PREPARESTMT = 800,
  REQUEST_EXECUTESTMT = 810,
  REQUEST_FREESTMT = 820,
  REQUEST_SAVERESULT = 830,
  REQUEST_GETUSERNAMES = 850,
  REQUEST_ADDUSER = 860,
  REQUEST_MODIFYUSER = 870,
  REQUEST_DELETEUSER = 880,
  REQUEST_GETUSER = 890,
  REQUEST_GETDBNAMES = 900,
  REQUEST_GETPROCNAMES = 901,
  REQUEST_ADDDB = 910,
  REQUEST_ADDPROC = 911,
  REQUEST_MODIFYDB = 920,
  REQUEST_MODIFYPROC = 921,
  REQUEST_DELETEDB = 930,
  REQUEST_DELETEPROC = 931,
  REQUEST_GETDB = 940,
  REQUEST_GETPROC = 941,
  REQUEST_GETDBUSERNAMES = 950,
  REQUEST_GETPROCUSERNAMES = 951,
  REQUEST_ADDDBUSER = 960,
  REQUEST_ADDPROCUSER = 961,
  REQUEST_MODIFYDBUSER = 970,
  REQUEST_MODIFYPROCUSER = 971,
  REQUEST_DELETEDBUSER = 980,
  REQUEST_DELETEPROCUSER = 981,
  REQUEST_GETDBUSER = 990,
  REQUEST_GETPROCUSER = 991,
  REQUEST_GETEVENTNAMES = 1000,
  REQUEST_ADDEVENT = 1010,
  REQUEST_MODIFYEVENT = 1020,
  REQUEST_DELETEEVENT = 1030,
  REQUEST_GETEVENT = 1040,
  REQUEST_MODIFYCONFIG = 1050,
  REQUEST_GETCONFIG = 1060,
  REQUEST_GETLOGCOUNT = 1070,
  REQUEST_GETLOGRECORD = 1080,
  REQUEST_GETSERVERNAME = 1090,
  REQUEST_GETSERVERDESC = 1100,
  REQUEST_STARTSERVER = 1110,
  REQUEST_STOPSERVER = 1120,
  REQUEST_GETUPTIME = 1130,
  REQUEST_GETMEMORYUSAGE = 1140,
  REQUEST_GETMAINPORT = 1150,
  REQUEST_GETADMINPORT = 1160,
  REQUEST_GETMAINADDRESS = 1170,
  REQUEST_GETMAINTHREADCACHESIZE = 1171,
  REQUEST_GETADMINADDRESS = 1180,
  REQUEST_GETADMINTHREADCACHESIZE = 1181,
  REQUEST_GETSESSIONS = 1190,
  REQUEST_GETCONNECTEDSESSIONS = 1200,
  REQUEST_GETSESSIONINFO = 1210,
  REQUEST_DISCONNECTSESSION = 1220,
  REQUEST_REMOVESESSION = 1230,
  REQUEST_GETDATETIME = 1240,
  REQUEST_GETUTCDATETIME = 1250,
  REQUEST_PROCEDURE = 1251,
  REQUEST_READNEXTRECORDBLOCK = 1270,
  REQUEST_READPRIORRECORDBLOCK = 1280,
  REQUEST_READFIRSTRECORDBLOCK = 1290,
  REQUEST_READLASTRECORDBLOCK = 1300,
  REQUEST_READABSOLUTERECORDBLOCK = 1310,
  REQUEST_READBOOKMARKRECORDBLOCK = 1320,
  REQUEST_REFRESHRECORDBLOCK = 1330,
  REQUEST_ADDRECORDBLOCK = 1340,
  REQUEST_UPDATERECORDBLOCK = 1350,
  REQUEST_DELETERECORDBLOCK = 1360,
};

// Served on the data port without a name.
inline constexpr uint16_t REQUEST_UNNAMED840 = 840;

// How many named codes there are.
inline constexpr int RequestCodeCount = 153;

// The name of a code for traces and the server log; empty for a code outside the table.
std::string_view GetRequestName(uint16_t Code);

// Engine versions are fixed point, version x 10,000.
inline constexpr int64_t PeldanEngineVersion = 43000;

// Thresholds: a peer at or above the version sends or expects the extra data.
inline constexpr int64_t VersionCurrentFieldExpressions =
    40500;  // compiled field expressions as they are now
inline constexpr int64_t VersionErrorLineColumn = 40900;  // error replies carry line and column
inline constexpr int64_t VersionSmallPayloadCompression =
    41100;  // short payloads go plain or at level 1
inline constexpr int64_t VersionOpenTableExtra =
    41600;  // open-table reply carries extra table data
inline constexpr int64_t VersionConnectReplyExtra =
    42300;  // connect reply carries one more u32 (2)
inline constexpr uint32_t ConnectReplyExtraValue = 2;

// Thresholds of the data handlers.
inline constexpr int64_t VersionPrepareParamCountAbove =
    40300;  // strictly above: prepare reply's u32 parameter count
inline constexpr int64_t VersionOldExpressionNodesUpTo =
    40500;  // at or below: add-filter trees use old node kinds
inline constexpr int64_t VersionFilterTime = 40600;  // activate-filter reply: f64 filter time
inline constexpr int64_t VersionStartTransTables =
    40600;  // START TRANSACTION reply: table list; start-trans request: tables
inline constexpr int64_t VersionPrepareLineColumn =
    40900;  // prepare: u32 line and column of the statement
inline constexpr int64_t VersionNoFilterExtraByte =
    41100;  // below: add-filter requests carry one ignored byte
inline constexpr int64_t VersionExecutePlan = 41100;  // execute: bool plan wanted; reply: plan text
inline constexpr int64_t VersionStreamMode =
    41700;  // load/save stream: u8 mode; load: update-error flag
inline constexpr int64_t VersionKeepTablesOpen = 41700;  // open-database: KeepTablesOpen byte
inline constexpr int64_t VersionUpdateErrorExtraByte =
    41900;  // update-error callback frame: one more byte
inline constexpr int64_t VersionPrepareLiveHandle =
    42400;  // prepare reply: u32 database handle of a live result
inline constexpr int64_t VersionIndexDataLost =
    42500;  // add-index requests: bool data-lost callback

// The first parameter (u16) of a reply whose result code is PELDAN_REMOTECALLBACK.
enum TCallbackKind : uint16_t {
  CallbackPassword = 0,
  CallbackFilter = 1,
  CallbackProgress = 2,
  CallbackStatementProgress = 3,
  CallbackSteppedProgress = 4,
  CallbackLog = 5,
  CallbackDataLost = 6,
  CallbackProcedureProgress = 7,
  CallbackUpdateError = 8,
};

}  // namespace peldan
