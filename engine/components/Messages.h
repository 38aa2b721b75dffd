/*
 * Supplies message texts as compile-time string views and declares the functions that fill them in
 * and throw them. Plain texts go to DatabaseError, and those with placeholders go to
 * DatabaseErrorFmt. Arguments are matched to placeholders by position alone, so a change in a
 * text's placeholders or their order must be made at its callers too.
 */
#pragma once
// Every text the component layer shows: the class library's resource messages (Japanese, as
// shipped) and the components' own English messages, plus the routines that raise them as
// database errors.

#include <initializer_list>
#include <string>
#include <string_view>

namespace peldan {

// A forward declaration is enough for the pointer parameters below and keeps Component.h out of
// every file that includes this one.
class TComponent;

// ---- the class library's resource messages
inline constexpr std::string_view SDataSetClosed =
    "データセットは閉じているため, この操作は実行できません";
// Concerns an open dataset; SDatabaseOpen further down is the separate text for an open database.
inline constexpr std::string_view SDataSetOpen =
    "データセットが開かれているため, この操作は実行できません";
inline constexpr std::string_view SDataSetReadOnly = "読み取り専用のデータセットは変更できません";
inline constexpr std::string_view SDataSetEmpty =
    "データセットが空のため, この操作は実行できません";
inline constexpr std::string_view SRecordNotFound = "レコードが見つかりません";
inline constexpr std::string_view SFieldRequired = "項目 '%s' には値が必要です";
inline constexpr std::string_view SFieldUnmappableChar =
    "項目 '%s' に使用できない文字が含まれています";
// Takes the value first and the field second: {"70000", "Qty"} gives "値 70000 は項目 'Qty' の範囲外です".
inline constexpr std::string_view SFieldRangeError = "値 %s は項目 '%s' の範囲外です";
// The rejected value comes first here too, then the field name. Swapped arguments would still
// compile and give a misleading message.
inline constexpr std::string_view SInvalidFieldValue =
    "'%s' は項目 '%s' の値として正しくありません";
inline constexpr std::string_view SFieldNameMissing = "項目名がありません";
inline constexpr std::string_view SInvalidFieldSize = "項目の大きさが不正です";
inline constexpr std::string_view SFieldNotFound = "項目 '%s' が見つかりません";
inline constexpr std::string_view SFieldTypeUnknown = "項目 '%s' の型がわかりません";
inline constexpr std::string_view SFieldTypeUnsupported =
    "項目 '%s' はサポートされていない種類です。";
inline constexpr std::string_view SIndexNotFound = "インデックス '%s' が見つかりません";
inline constexpr std::string_view SDuplicateIndexName = "インデックス名 '%s' が重複しています";
inline constexpr std::string_view SNoIndexForFields = "項目 '%s' のインデックスを持っていません";
inline constexpr std::string_view SParameterNotFound = "パラメータ '%s' が見つかりません";
inline constexpr std::string_view SInvalidVarCast = "バリアント型の変換が正しくありません";
// Raised by the BLOB stream when its field does not belong to one of the engine's own datasets.
inline constexpr std::string_view SInvalidCast = "型変換が正しくありません";
inline constexpr std::string_view SReadError = "ストリームの読み込みエラー";
inline constexpr std::string_view SWriteError = "ストリームの書き込みエラー";
// The %d is filled from text like any other placeholder, so ListIndexError converts the index with
// std::to_string before formatting.
inline constexpr std::string_view SListIndexError = "リストのインデックスが範囲を超えています (%d)";
inline constexpr std::string_view SDuplicateString = "重複する文字列は許可されていません";
inline constexpr std::string_view SSortedListError = "ソート済みリストには挿入できません";
inline constexpr std::string_view SFileCreateError = "ファイル %s を作成できません";
inline constexpr std::string_view SFileOpenError = "ファイル %s を開けません";
// Has a close counterpart in SNotEditingTable, which the BLOB stream raises; changing one text
// does not change the other.
inline constexpr std::string_view SNotEditing =
    "データセットは編集モードでも挿入モードでもありません";
inline constexpr std::string_view SAbortMessage = "操作は中止されました";

// ---- the components' own messages
inline constexpr std::string_view SAnEngineComponentExists = "An engine component already exists";
inline constexpr std::string_view SBlobFieldInLocate =
    "Blob field '%s' not allowed in locate or lookup";
inline constexpr std::string_view SCannotAccessIndexField = "Cannot access index field '%s'";
inline constexpr std::string_view SRemoteSessionWithServerEngine =
    "Cannot activate a remote session with the server engine";
inline constexpr std::string_view SDatabaseClosed =
    "Cannot perform this operation on a closed database";
inline constexpr std::string_view SSessionActive =
    "Cannot perform this operation on an active session";
inline constexpr std::string_view SSessionInactive =
    "Cannot perform this operation on an inactive session";
// SetDatabaseName raises this when the dataset is closed but still holds its database for another
// reason, such as a provider transaction.
inline constexpr std::string_view SDatabaseOpen =
    "Cannot perform this operation on an open database";
inline constexpr std::string_view SAutoSessionActive =
    "Cannot perform this operation on the active auto-session";
inline constexpr std::string_view SEngineActive =
    "Cannot perform this operation when the engine is active";
// Raised on behalf of the detail dataset, so with a detail named Orders it reads "Orders: Circular
// data links are not allowed".
inline constexpr std::string_view SCircularDataLink = "Circular data links are not allowed";
inline constexpr std::string_view SDatabaseInTransaction =
    "Database '%s' already has an active transaction";
inline constexpr std::string_view SDatabaseNoTransaction =
    "Database '%s' has no active transaction";
inline constexpr std::string_view SDuplicateDatabaseName = "Database name '%s' already exists";
inline constexpr std::string_view SInvalidDatabaseName = "Database name '%s' is not valid";
inline constexpr std::string_view SDatabaseNameMissing = "Database name is missing";
inline constexpr std::string_view SHandleError = "Error creating table handle";
// Needs the field's display name as its argument. For a dataset named Items and a field shown as
// Photo the full message is "Items: Field 'Photo' cannot be modified".
inline constexpr std::string_view SFieldReadOnly = "Field '%s' cannot be modified";
inline constexpr std::string_view SNotIndexField = "Field '%s' is not in the current index";
inline constexpr std::string_view SFieldIndexError = "Field index out of range";
inline constexpr std::string_view SFunctionNotFound = "Function '%s' not found";
// The placeholder is the function's name, not the parameter's.
inline constexpr std::string_view SFunctionParamTypeMissing =
    "Function parameter data type missing for function '%s'";
inline constexpr std::string_view SNoTableName = "Missing table name";
inline constexpr std::string_view SNoSQLStatement = "No SQL statement available";
inline constexpr std::string_view SNoIndexFields = "No fields defined for the current index";
inline constexpr std::string_view SNoLocateFields = "No fields specified for locate";
inline constexpr std::string_view SNoFunctionResultType =
    "No function result type for function '%s'";
inline constexpr std::string_view SOnePrimaryIndex = "Only one primary index allowed per table";
inline constexpr std::string_view SDuplicateSessionName = "Session name '%s' already exists";
inline constexpr std::string_view SInvalidSessionName = "Session name '%s' is not valid";
inline constexpr std::string_view SSessionNameMissing = "Session name is missing";
// Holds no placeholder and can go straight to DatabaseError. That function does not scan for
// percent signs, so a "%s" or "%%" in a text passed to it would be shown literally.
inline constexpr std::string_view SNotEditingTable = "Table is not in edit or insert mode";
inline constexpr std::string_view SAutoSessionExclusive =
    "The active auto-session can be the only active session";
inline constexpr std::string_view SAutoSessionExists = "This auto-session already exists";
inline constexpr std::string_view STooManyLocateFields = "Too many fields for locate";
// The limits behind this text and its neighbours are enforced elsewhere; the texts carry no
// number, so they stay valid if a limit changes.
inline constexpr std::string_view STooManyFieldDefs = "Too many field definitions";
inline constexpr std::string_view STooManyIndexDefs = "Too many index definitions";
inline constexpr std::string_view SInvalidTableName = "Table name '%s' is not valid";
inline constexpr std::string_view SInMemoryTableNoFields =
    "You must define at least one field before you can open an in-memory table at design-time";

// The format with "%s", "%d" and "%u" replaced by the arguments in order; "%%" is "%".
std::string FormatMessage(std::string_view Format, std::initializer_list<std::string_view> Args);

// Raise EDatabaseError; with a named component the message starts with "Name: ".
[[noreturn]] void DatabaseError(std::string_view Message, const TComponent* Component = nullptr);
// The component's name is added after formatting, so a percent sign in the name is never taken for
// a placeholder. The arguments are views and need to live only until the call has built its
// message.
[[noreturn]] void DatabaseErrorFmt(std::string_view Format,
                                   std::initializer_list<std::string_view> Args,
                                   const TComponent* Component = nullptr);

}  // namespace peldan
