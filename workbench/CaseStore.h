#pragma once
// Where the wizard keeps its cases: one header (the case table's row) and its history rows, found
// by (CaseCode, case number). The wizard and the shell speak only to ICaseStore; the table-backed
// store replaces the in-memory one without touching the wizard.
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tessary {

// Sizes of the case table's text fields in bytes of their code page (CP932).
constexpr int kNameFieldBytes = 40;   // NAME and GYOSYA_NAME
constexpr int kBikoFieldBytes = 160;  // BIKO

// The case header: the fields of one case-table row.
struct TStoredCaseHeader {
  int32_t Code = 0;            // CODE
  int32_t Seq = 0;             // SEQ, the case number
  std::string Name;            // NAME, debtor (UTF-8)
  std::string GyosyaName;      // GYOSYA_NAME, creditor
  std::string Biko;            // BIKO, remark
  int32_t StartDay = 0;        // START_DAY, day serial, 0 = none
  int32_t KeisanKind = 0;      // KEISAN_KIND, method 0-5
  double Riritsu = 0;          // RIRITSU, contract rate in percent
  double KabaraiRiritsu = 0;   // KABARAI_RIRITSU, overpayment rate in percent
  int32_t StartKari = 0;       // START_KARI, opening balance in yen
  int32_t NowZan = 0;          // NOW_ZAN
  int32_t HikinaosigoZan = 0;  // HIKINAOSIGO_ZAN
  bool SyonitiUmu = true;      // SYONITI_UMU, borrowing-day interest
  int32_t HikiRiritu = 0;      // HIKI_RIRITU, band reference amount in yen
  int32_t SeisanKind = 0;      // SEISAN_KIND, 0 netting, 1 accumulate
  int32_t CheckBox = 0;        // CHECKBOX, 1 = same-day rows in input order

  bool operator==(const TStoredCaseHeader&) const = default;
};

// One history row of a case (the history table's row).
struct TStoredHistoryRow {
  int32_t SeqNo = 0;    // SEQNO, position in the case from 0
  double Date = 0;      // DATE, day serial
  int32_t Kariire = 0;  // KARIIRE, borrowed yen
  int32_t Hensai = 0;   // HENSAI, repaid yen
  double Riritsu = 0;   // RIRITSU, rate in percent

  bool operator==(const TStoredHistoryRow&) const = default;
};

struct TStoredCase {
  TStoredCaseHeader Header;
  std::vector<TStoredHistoryRow> Rows;  // in SEQNO order

  bool operator==(const TStoredCase&) const = default;
};

// A store operation that failed; nothing of the operation took effect.
class ECaseStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Case numbers are the 16-bit SEQ: a new case needs one at most this high.
inline constexpr int32_t kMaxCaseNumber = 32767;
inline constexpr const char* kCaseLimitMessage = "登録できるデータの件数が上限に達しました。";

// Another machine changed or deleted the case since it was loaded.
inline constexpr const char* kCaseChangedElsewhere = "他のパソコンでこの事案が変更されています。";
inline constexpr const char* kCaseDeletedElsewhere = "他のパソコンでこの事案が削除されています。";
// The repair of a damaged table could not keep the case.
inline constexpr const char* kCaseLostToRepair =
    "ファイルの破損によりこの事案のデータが失われています。";

// What a checked write found stored in place of the case it was given as loaded.
enum class TCaseCheck { Unchanged, Changed, Deleted };

class ICaseStore {
 public:
  virtual ~ICaseStore() = default;
  // The case with its rows in SEQNO order; nullopt when it is not stored.
  virtual std::optional<TStoredCase> LoadCase(int32_t Code, int32_t Seq) = 0;
  // Stores the header and replaces all rows of the case (Header.Code, Header.Seq) as one step,
  // so a failure never leaves a new header with old or partial rows.
  virtual void SaveCase(const TStoredCase& Case) = 0;
  // Stores a new case of Header.Code under the number after the highest one stored (0 when
  // none), chosen as part of the same step so that no other writer can take it meanwhile, and
  // writes that number into Header.Seq. ECaseStoreError with kCaseLimitMessage past
  // kMaxCaseNumber.
  virtual void AddCase(TStoredCase& Case) = 0;
  // Removes the header and the rows; false when neither was stored.
  virtual bool DeleteCase(int32_t Code, int32_t Seq) = 0;

  // Two machines may hold one case open: these write only when the stored case (header and
  // rows) is still Loaded, and write nothing otherwise. On Changed, Loaded becomes what is
  // stored now, so that writing again with it overwrites exactly what the user was shown.
  // A store shared with other writers checks and writes as one step.
  virtual TCaseCheck SaveCaseIfUnchanged(const TStoredCase& Case, TStoredCase& Loaded);
  virtual TCaseCheck DeleteCaseIfUnchanged(TStoredCase& Loaded);

  // For the message of a failed write: the folder the cases are kept in (empty: none), and
  // what the error means, in Japanese where the store knows it (UTF-8).
  virtual std::string Folder() const { return {}; }
  virtual std::string FailureReason(const std::exception& Error) const { return Error.what(); }
  // Whether the write failed on a table that is refused until it is repaired (a crash cut it
  // short, its file is damaged): the same write fails the same way until the repair.
  virtual bool NeedsRepair(const std::exception& Error) const {
    (void)Error;
    return false;
  }
};

// Compares the stored case with the loaded one; the case number is the loaded one's.
TCaseCheck CheckStoredCase(const std::optional<TStoredCase>& Stored, TStoredCase& Loaded);

// Keeps the cases in memory, until the program has its case tables.
class TMemoryCaseStore : public ICaseStore {
 public:
  std::optional<TStoredCase> LoadCase(int32_t Code, int32_t Seq) override;
  void SaveCase(const TStoredCase& Case) override;
  void AddCase(TStoredCase& Case) override;
  bool DeleteCase(int32_t Code, int32_t Seq) override;

  size_t Count() const { return Cases_.size(); }
  // Saves and deletes done so far (tests check that a case was left alone).
  int Writes() const { return Writes_; }
  // Makes every later write fail with this message (empty: writes work again).
  void FailWrites(std::string Message) { FailMessage_ = std::move(Message); }

 private:
  void CheckWritable() const;
  std::map<std::pair<int32_t, int32_t>, TStoredCase> Cases_;
  int Writes_ = 0;
  std::string FailMessage_;
};

}  // namespace tessary
