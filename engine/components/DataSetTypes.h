#pragma once
// The dataset layer's shared vocabulary: states, data events, field types and kinds, fetch
// modes and results, bookmark flags and error actions.

#include <cstdint>
#include <vector>

namespace peldan {

enum class TDataSetState : uint8_t {
  dsInactive,
  dsBrowse,
  dsEdit,
  dsInsert,
  dsSetKey,
  dsCalcFields,
  dsFilter,
  dsNewValue,
  dsOldValue,
  dsCurValue,
  dsBlockRead,
  dsInternalCalc,
  dsOpening
};

enum class TDataEvent : uint8_t {
  deFieldChange,
  deRecordChange,
  deDataSetChange,
  deDataSetScroll,
  deLayoutChange,
  deUpdateRecord,
  deUpdateState,
  deCheckBrowseMode,
  dePropertyChange,
  deFieldListChange,
  deFocusControl,
  deParentScroll,
  deConnectChange
};

// In the class library's order; the ordinal is stored in older form files.
enum class TFieldType : uint8_t {
  ftUnknown,
  ftString,
  ftSmallint,
  ftInteger,
  ftWord,
  ftBoolean,
  ftFloat,
  ftCurrency,
  ftBCD,
  ftDate,
  ftTime,
  ftDateTime,
  ftBytes,
  ftVarBytes,
  ftAutoInc,
  ftBlob,
  ftMemo,
  ftGraphic,
  ftFmtMemo,
  ftParadoxOle,
  ftDBaseOle,
  ftTypedBinary,
  ftCursor,
  ftFixedChar,
  ftWideString,
  ftLargeint,
  ftADT,
  ftArray,
  ftReference,
  ftDataSet,
  ftOraBlob,
  ftOraClob,
  ftVariant,
  ftInterface,
  ftIDispatch,
  ftGuid
};

enum class TFieldKind : uint8_t { fkData, fkCalculated, fkLookup, fkInternalCalc };

// Field definition attributes (a set of bits).
inline constexpr uint8_t faHiddenCol = 1;
inline constexpr uint8_t faReadonly = 2;
inline constexpr uint8_t faRequired = 4;
inline constexpr uint8_t faLink = 8;
inline constexpr uint8_t faUnNamed = 16;
inline constexpr uint8_t faFixed = 32;

// Index options (a set of bits).
inline constexpr uint8_t ixPrimary = 1;
inline constexpr uint8_t ixUnique = 2;
inline constexpr uint8_t ixDescending = 4;
inline constexpr uint8_t ixCaseInsensitive = 8;
inline constexpr uint8_t ixExpression = 16;
inline constexpr uint8_t ixNonMaintained = 32;

// Locate options and filter options (sets of bits).
inline constexpr uint8_t loCaseInsensitive = 1;
inline constexpr uint8_t loPartialKey = 2;
inline constexpr uint8_t foCaseInsensitive = 1;
inline constexpr uint8_t foNoPartialCompare = 2;

enum class TGetMode : uint8_t { gmCurrent, gmNext, gmPrior };
enum class TGetResult : uint8_t { grOK, grBOF, grEOF, grError };
// Stored in each record buffer's information area.
enum class TBookmarkFlag : uint8_t { bfCurrent = 0, bfBOF = 1, bfEOF = 2, bfInserted = 3 };
enum class TDataAction : uint8_t { daFail, daAbort, daRetry };
enum class TBlobStreamMode : uint8_t { bmRead = 0, bmWrite = 1, bmReadWrite = 2 };

using TRecordBuffer = uint8_t*;
using TBookmark = std::vector<uint8_t>;

}  // namespace peldan
