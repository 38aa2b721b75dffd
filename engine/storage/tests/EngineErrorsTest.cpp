/*
 * Pins the numbers, names and texts of the engine's errors, so that a changed code or a reworded
 * message fails a test. A TEngineErrorContext is filled by hand and goes with a code to
 * FormatEngineErrorMessage, which puts the context's fields into the text for that code, while
 * EngineErrorName maps a code to its symbol. Formatting comes first; the result is then handed to
 * EPELDANEngineError, which puts its own prefix before the text and keeps values from the context
 * as members. The tests share no state, since each builds its own context.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/storage/EngineErrors.h"

namespace peldan {
namespace {

// One row of the expected table. The codes are written as literals and not taken from the PELDAN_
// constants, so a constant whose value changes does not change the expectation along with it.
struct TExpectedError {
  // Codes go up to 15878 in the table, and the next test also passes 65535, the largest value this
  // type holds.
  uint16_t Code;
  const char* Name;
  // The complete text after the fields have been put in, compared character for character with its
  // quotes and punctuation.
  const char* Message;
};

// Every code with a context whose fields are all distinct, so a wrong field or order shows.
TEST(EngineErrorsTest, EveryCodeHasItsNameAndFilledMessage) {
  TEngineErrorContext C;
  // Shows in one text only, that of 11047, where the number stands without quotes.
  C.OSError = 42;
  // No text in the table shows this value, so a 5 in a message would mean that the wrong number
  // was used.
  C.SocketError = 5;
  C.Server = "srv";
  C.User = "usr";
  C.Database = "db";
  C.Table = "tbl";
  // Also carries field numbers: 9985 and 10023 put this string where their text speaks of a
  // number, so a number has to be given here as text.
  C.Field = "fld";
  C.Index = "idx";
  // Free text: 11950 appends it after a dash, while 11279 puts it in quotes and parentheses in the
  // middle of the sentence.
  C.Message = "msg";
  C.Procedure = "proc";
  C.Event = "evt";
  // Line and column are used together, in the texts of 10051 and 11949.
  C.Line = 7;
  C.Column = 9;
  // Rows are in ascending order with gaps, for example 8706 is followed by 8708; the next test
  // probes some of these gaps. Rows such as 11290 and 15001 use no field of the context, so their
  // text is fixed. A new error needs a row here and a higher count below.
  const TExpectedError Expected[] = {
      {0, "PELDAN_NONE", "An unknown error occurred"},
      {8705, "PELDAN_BOF", "Beginning of table 'tbl' unexpectedly encountered"},
      {8706, "PELDAN_EOF", "End of table 'tbl' unexpectedly encountered"},
      {8708, "PELDAN_KEYORRECDELETED",
       "Record has been changed or deleted by another user, session, or table cursor in the table "
       "'tbl'"},
      {8709, "PELDAN_NOCURRREC", "No current record in the table 'tbl'"},
      {8710, "PELDAN_RECNOTFOUND", "Record not found in the table 'tbl'"},
      {8711, "PELDAN_ENDOFBLOB", "End of BLOB field in the table 'tbl' reached prematurely"},
      {8961, "PELDAN_HEADERCORRUPT", "Header information corrupt in the table 'tbl'"},
      {8962, "PELDAN_FILECORRUPT", "Data record buffers corrupt in the table 'tbl'"},
      {8963, "PELDAN_MEMOCORRUPT", "BLOB block buffers corrupt in the table 'tbl'"},
      {8965, "PELDAN_INDEXCORRUPT", "Index page buffers corrupt in the table 'tbl'"},
      {9217, "PELDAN_READERR", "Error reading from the table or backup file 'tbl'"},
      {9218, "PELDAN_WRITEERR", "Error writing to the table or backup file 'tbl'"},
      {9477, "PELDAN_RECTOOBIG", "Maximum record size exceeded in the table 'tbl'"},
      {9479, "PELDAN_TABLEFULL", "The table 'tbl' is full and cannot contain any more data"},
      {9480, "PELDAN_DATABASEFULL", "The database 'db' is full and cannot contain any more tables"},
      {9482, "PELDAN_INTERNALLIMIT", "Too many filters defined for the table 'tbl'"},
      {9487, "PELDAN_INDEXLIMIT",
       "Maximum or minimum limits on the index page size, the number of indexes, or the number of "
       "fields in an index exceeded in the table 'tbl'"},
      {9492, "PELDAN_FLDLIMIT",
       "Maximum or minimum limits on number of fields exceeded in the table 'tbl'"},
      {9494, "PELDAN_OPENBLOBLIMIT", "Too many BLOBs opened in the table 'tbl'"},
      {9498, "PELDAN_BLOBLIMIT",
       "Too many BLOB fields or invalid BLOB block size specified for the table 'tbl'"},
      {9729, "PELDAN_KEYVIOL", "Duplicate key found in the index 'idx' of the table 'tbl'"},
      {9730, "PELDAN_MINVALERR",
       "The value for the field 'fld' in the table 'tbl' is below the minimum allowable value"},
      {9731, "PELDAN_MAXVALERR",
       "The value for the field 'fld' in the table 'tbl' is above the maximum allowable value"},
      {9732, "PELDAN_REQDERR", "A value must be provided for the field 'fld' in the table 'tbl'"},
      {9985, "PELDAN_OUTOFRANGE",
       "Invalid field number or name 'fld' specified for the table 'tbl'"},
      {9993, "PELDAN_PRIMARYKEYREDEFINE",
       "A primary index is already defined for the table 'tbl' and cannot be added again"},
      {9998, "PELDAN_INVALIDBLOBOFFSET", "Invalid BLOB offset into the table 'tbl' specified"},
      {10000, "PELDAN_INVALIDFLDTYPE",
       "Invalid field definition specified for the field 'fld' in the table 'tbl'"},
      {10006, "PELDAN_INVALIDVCHKSTRUCT",
       "Invalid default expression or min/max constraint specified for the field 'fld' in the "
       "table 'tbl'"},
      {10010, "PELDAN_INDEXNAMEREQUIRED",
       "The secondary index name is missing or not specified for the table 'tbl'"},
      {10015, "PELDAN_INVALIDPASSWORD", "Password provided for the table 'tbl' is invalid"},
      {10022, "PELDAN_INVALIDINDEXNAME",
       "Invalid secondary index name 'idx' specified for the table 'tbl'"},
      {10023, "PELDAN_INVALIDIDXDESC",
       "Invalid field number 'fld' specified in the index 'idx' for the table 'tbl'"},
      {10026, "PELDAN_INVALIDKEY",
       "Invalid key size specified in the index 'idx' for the table 'tbl'"},
      {10027, "PELDAN_INDEXEXISTS", "The secondary index 'idx' already exists for the table 'tbl'"},
      {10029, "PELDAN_INVALIDBLOBLEN", "Invalid BLOB length in the table 'tbl'"},
      {10030, "PELDAN_INVALIDBLOBHANDLE", "Invalid BLOB handle for the table 'tbl' specified"},
      {10031, "PELDAN_TABLEOPEN", "The table 'tbl' is already in use"},
      {10038, "PELDAN_INVALIDFIELDNAME",
       "Invalid or duplicate field name 'fld' specified for the table 'tbl'"},
      {10050, "PELDAN_NOSUCHFILTER", "Invalid filter handle specified for the table 'tbl'"},
      {10051, "PELDAN_INVALIDFILTER", "Filter error for the table 'tbl' - msg at line 7, column 9"},
      {10221, "PELDAN_LOCKREADLOCK", "Cannot read lock the lock file for the database 'db'"},
      {10222, "PELDAN_LOCKREADUNLOCK", "Cannot read unlock the lock file for the database 'db'"},
      {10223, "PELDAN_LOCKWRITELOCK", "Cannot write lock the lock file for the database 'db'"},
      {10224, "PELDAN_LOCKWRITEUNLOCK", "Cannot write unlock the lock file for the database 'db'"},
      {10225, "PELDAN_READLOCK", "Cannot read lock the table 'tbl'"},
      {10226, "PELDAN_READUNLOCK", "Cannot read unlock the table 'tbl'"},
      {10227, "PELDAN_WRITELOCK", "Cannot write lock the table 'tbl'"},
      {10228, "PELDAN_WRITEUNLOCK", "Cannot write unlock the table 'tbl'"},
      {10229, "PELDAN_TRANSLOCK", "Transaction cannot lock the database 'db'"},
      {10230, "PELDAN_TRANSUNLOCK", "Transaction cannot unlock the database 'db'"},
      {10241, "PELDAN_LOCKED", "Cannot lock the table 'tbl'"},
      {10242, "PELDAN_UNLOCKFAILED", "Cannot unlock the table or record in the table 'tbl'"},
      {10253, "PELDAN_NEEDEXCLACCESS", "The table 'tbl' must be opened exclusively"},
      {10258, "PELDAN_RECLOCKFAILED", "Cannot lock record in the table 'tbl'"},
      {10498, "PELDAN_NOTSUFFTABLERIGHTS",
       "Insufficient rights to the table 'tbl', a password is required"},
      {10753, "PELDAN_NOTABLOB", "Invalid BLOB field 'fld' specified for the table 'tbl'"},
      {11010, "PELDAN_OSENOENT", "Table or backup file 'tbl' does not exist"},
      {11012, "PELDAN_OSEMFILE",
       "Too many operating system files open while attempting to open the table 'tbl'"},
      {11013, "PELDAN_OSEACCES", "Access denied to table or backup file 'tbl'"},
      {11014, "PELDAN_OSEBADF", "Invalid operating system file handle for the table 'tbl'"},
      {11016, "PELDAN_OSENOMEM",
       "There is insufficient operating system memory available for the current operation"},
      {11023, "PELDAN_OSENODEV",
       "Access denied to logical operating system device for the table 'tbl'"},
      {11025, "PELDAN_OSENOTSAM", "The table or backup file 'tbl' has been moved"},
      {11047, "PELDAN_OSUNKNOWN",
       "An unknown operating system error 42 occurred with the table or backup file 'tbl'"},
      {11276, "PELDAN_REMOTECOMMLOST",
       "The connection to the database server at 'srv' has been lost"},
      {11277, "PELDAN_REMOTEENCRYPTREQ",
       "The database server at 'srv' requires an encrypted connection"},
      {11279, "PELDAN_REMOTEUNKNOWN",
       "An unknown error ('msg') occurred with the connection to the database server at 'srv', "
       "please check the server log"},
      {11280, "PELDAN_REMOTECONNECT",
       "A connection to the database server at 'srv' cannot be established"},
      {11281, "PELDAN_REMOTENOLOGIN",
       "A connection to the database server at 'srv' cannot be established, the server is not "
       "accepting new logins"},
      {11282, "PELDAN_REMOTEMAXCONNECT",
       "A connection to the database server at 'srv' cannot be established, the maximum number of "
       "server or user connections has been reached"},
      {11283, "PELDAN_REMOTEADDRESSBLOCK",
       "A connection to the database server at 'srv' cannot be established, the client address is "
       "blocked"},
      {11284, "PELDAN_REMOTECALLBACK", "An unknown error occurred"},
      {11285, "PELDAN_REMOTECALLBACKERR",
       "A server callback error occurred for the database server at 'srv'"},
      {11286, "PELDAN_REMOTEVERSION",
       "A call to the database server at 'srv' failed, the client engine version does not match "
       "the server"},
      {11287, "PELDAN_REMOTEINVLOGIN",
       "A connection to the database server at 'srv' cannot be established, the login information "
       "provided is invalid"},
      {11288, "PELDAN_REMOTENOTAUTH",
       "The user 'usr' is not authorized to perform this operation with the database 'db' on the "
       "database server at 'srv'"},
      {11289, "PELDAN_REMOTENOTADMIN",
       "The user 'usr' is not authorized to perform administration functions on the database "
       "server at 'srv'"},
      {11290, "PELDAN_REMOTEINVUSER", "The user name is either invalid or blank"},
      {11291, "PELDAN_REMOTENOUSER",
       "The user 'usr' does not exist on the database server at 'srv'"},
      {11292, "PELDAN_REMOTEDUPUSER",
       "The user 'usr' already exists on the database server at 'srv'"},
      {11293, "PELDAN_REMOTEINVDB", "The database name or directory is either invalid or blank"},
      {11294, "PELDAN_REMOTENODB",
       "The database 'db' does not exist on the database server at 'srv'"},
      {11295, "PELDAN_REMOTEDUPDB",
       "The database 'db' already exists on the database server at 'srv'"},
      {11296, "PELDAN_REMOTEINVDBUSER", "The database user name is either invalid or blank"},
      {11297, "PELDAN_REMOTENODBUSER",
       "The database user 'usr' does not exist for the database 'db' on the database server at "
       "'srv'"},
      {11298, "PELDAN_REMOTEDUPDBUSER",
       "The database user 'usr' already exists for the database 'db' on the database server at "
       "'srv'"},
      {11299, "", "The procedure name is either invalid or blank"},
      {11300, "", "The procedure 'proc' does not exist on the database server at 'srv'"},
      {11301, "", "The procedure 'proc' already exists on the database server at 'srv'"},
      {11302, "", "The procedure user name is either invalid or blank"},
      {11303, "",
       "The procedure user 'usr' does not exist for the database 'proc' on the database server at "
       "'srv'"},
      {11304, "",
       "The procedure user 'usr' already exists for the database 'proc' on the database server at "
       "'srv'"},
      {11305, "", "The event name is either invalid or blank"},
      {11306, "", "The event 'evt' does not exist on the database server at 'srv'"},
      {11307, "", "The event 'evt' already exists on the database server at 'srv'"},
      {11308, "PELDAN_REMOTEINVREQUEST",
       "An invalid or unknown request was made to the database server at 'srv'"},
      {11309, "PELDAN_IMPORTERROR",
       "An error occurred during the import into the table 'tbl' - msg"},
      {11310, "PELDAN_EXPORTERROR",
       "An error occurred during the export from the table 'tbl' - msg"},
      {11312, "PELDAN_LOADSTREAMERROR",
       "An error occurred during the loading of a stream into the table 'tbl' - msg"},
      {11313, "PELDAN_SAVESTREAMERROR",
       "An error occurred during the saving of the table 'tbl' to a stream - msg"},
      {11314, "PELDAN_TRIGGERERROR", "An error occurred during a trigger on the table 'tbl' - msg"},
      {11949, "PELDAN_SQLPARSE", "SQL parsing error - msg at line 7, column 9"},
      {11950, "PELDAN_SQLEXEC", "SQL execution error - msg"},
      {12035, "PELDAN_OLDVERSION", "The table 'tbl' is not the correct version"},
      {12036, "PELDAN_BADSIGNATURE", "The table or backup file 'tbl' is not valid"},
      {12292, "PELDAN_SEARCHCOLREQD",
       "Invalid field 'fld' specified for the index 'idx' in the table 'tbl'"},
      {13060, "PELDAN_TABLEEXISTS", "The table 'tbl' already exists"},
      {15001, "PELDAN_COMPRESS", "Error compressing data"},
      {15002, "PELDAN_UNCOMPRESS", "Error uncompressing data"},
      {15878, "PELDAN_CANNOTLOADLDDRV",
       "The locale support for the table 'tbl' is not available or installed"},
  };
  // Guards the test itself: a row deleted by accident would leave that code unchecked while the
  // loop still passed. It counts the rows above and not the engine's own table, so an error added
  // to the engine alone does not trip it.
  EXPECT_EQ(std::size(Expected), 112u);
  // One context serves all the rows, because a message takes just the fields it names. For 9480
  // that is the database, and 'tbl' must not appear.
  for (const auto& E : Expected) {
    // Set in the context as well as passed below, so that the two agree as they do where the
    // exception is built in the last test.
    C.ErrorCode = E.Code;
    // EXPECT_ lets the loop go on after a mismatch, where ASSERT_ would stop it, so one run lists
    // all the wrong codes; the streamed code tells which row failed.
    EXPECT_EQ(EngineErrorName(E.Code), E.Name) << E.Code;
    // The order of the fields is the sentence's own: 9729 names the index before the table, and
    // 11288 the user, then the database, then the server.
    EXPECT_EQ(FormatEngineErrorMessage(E.Code, C), E.Message) << E.Code;
  }
}

// A code without a text of its own gets the general message and not an exception, so a caller can
// format whatever number it receives.
TEST(EngineErrorsTest, CodesOutsideTheTableAreUnknown) {
  TEngineErrorContext C;
  // Set although the general text has no place for it: the name must not leak into the result.
  C.Table = "tbl";
  // Most values sit at edges: 8704 is one below 8705, 8707 and 11311 are gaps inside runs, 15000
  // is one below 15001, and 65535 is the top of the 16-bit range. 11284 differs, being a listed
  // code whose text is itself the general one.
  for (uint16_t Code : {1, 8704, 8707, 11284, 11311, 15000, 65535}) {
    EXPECT_EQ(FormatEngineErrorMessage(Code, C), "An unknown error occurred") << Code;
  }
  EXPECT_EQ(EngineErrorName(8707), "");
  // Getting the general text does not mean that a code has no name; the two results have to be
  // judged separately.
  EXPECT_EQ(EngineErrorName(11284), "PELDAN_REMOTECALLBACK");
}

// The limit applies to the finished text and not to a single field, so the room left for a name
// depends on the words around it.
TEST(EngineErrorsTest, MessageIsCutAt255Bytes) {
  TEngineErrorContext C;
  // The text has 11 bytes before the name and 16 after it, so a name of 300 bytes makes 327, well
  // over the limit.
  C.Table = std::string(300, 'x');
  // ErrorCode in the context keeps its default here and the text still comes back, so the code
  // passed as the argument picks the message.
  const std::string M = FormatEngineErrorMessage(PELDAN_TABLEEXISTS, C);
  // Exactly 255 and not merely at most: the cut uses all the room when no double-byte character
  // lies across the end.
  EXPECT_EQ(M.size(), 255u);
  // The start survives and the end is lost: 244 bytes of the name remain, and the closing quote
  // and words are gone.
  EXPECT_EQ(M.substr(0, 11), "The table '");
  // A double-byte character across the limit is left out whole.
  C.Table = std::string(243, 'x') + "\x82\xA0";
  // The opening's 11 bytes and the 243 of the name fill 254. The lead byte 0x82 would be byte 255
  // and its partner byte 256, so a plain cut would give 255 and end in half a character.
  EXPECT_EQ(FormatEngineErrorMessage(PELDAN_TABLEEXISTS, C).size(), 254u);
}

TEST(EngineErrorsTest, ExceptionCarriesCodeContextAndMessage) {
  TEngineErrorContext C;
  // The constant is used here and the number 9729 in the checks, which ties the two together.
  C.ErrorCode = PELDAN_KEYVIOL;
  // The key violation text has no place for these two numbers, so they reach a caller through the
  // exception's members and not through what().
  C.OSError = 3;
  C.SocketError = 4;
  C.Table = "Cases";
  C.Index = "ByName";
  C.Line = 1;
  C.Column = 2;
  // The exception takes a text that is already formatted. Using the code inside C for it keeps the
  // number in the prefix and the words after it about the same error.
  const EPELDANEngineError E(C, FormatEngineErrorMessage(C.ErrorCode, C));
  // The prefix, the code in decimal and the formatted text, in that order. The code has to be
  // added because the text does not contain it.
  EXPECT_STREQ(E.what(),
               "PELDAN Engine Error # 9729 Duplicate key found in the index 'ByName' of the "
               "table 'Cases'");
  EXPECT_EQ(E.ErrorCode, 9729);
  // The context calls this value OSError and the exception OSErrorCode; the socket error changes
  // its name in the same way.
  EXPECT_EQ(E.OSErrorCode, 3u);
  EXPECT_EQ(E.SocketErrorCode, 4u);
  EXPECT_EQ(E.ErrorTable, "Cases");
  EXPECT_EQ(E.ErrorIndex, "ByName");
  EXPECT_EQ(E.ErrorLine, 1u);
  EXPECT_EQ(E.ErrorColumn, 2u);
  // Binding without a cast shows that a handler for EDatabaseError also catches engine errors, and
  // what() through the base must still give the full text.
  const EDatabaseError& Base = E;
  EXPECT_STREQ(Base.what(), E.what());
}

}  // namespace
}  // namespace peldan
