// The open table's password: found in its session by the header's digest or by its text, asked
// of the session's callback while missing, and the cipher it keys.
#include <array>

#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataEngine.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/DataTable.h"
#include "engine/support/Paths.h"

namespace peldan {

// The stored context pointer later tells EncryptBuffer and DecryptBuffer whether there is anything
// to do.
void TDataTable::TakePassword(const TDataPassword& Password) {
  FCipher = Password.SharedContext();
  FPassword = Password.Text();
}

// Returns only when the session's password count has changed, so a caller's next search has
// something new to find. With no session, or with a refusing callback, it raises, and that is what
// ends the callers' loops.
void TDataTable::AskForPassword() {
  TDataSession* S = Session();
  const size_t Before = S ? S->PasswordCount() : 0;
  // A callback that claims a password but adds none would be asked for ever.
  if (!S || !S->DoPassword() || S->PasswordCount() == Before) Raise(PELDAN_NOTSUFFTABLERIGHTS);
}

// Each round searches the session again after a prompt. The loop ends by taking a matching
// password or by the error AskForPassword raises.
void TDataTable::ResolvePassword(const uint8_t (&PasswordDigest)[16]) {
  for (;;) {
    if (TDataSession* S = Session())
      if (TDataPassword* P = S->FindPasswordByDigest(PasswordDigest)) return TakePassword(*P);
    AskForPassword();
  }
}

void TDataTable::PasswordDigest(const std::string& Text, std::array<uint8_t, 16>& Digest) {
  // The text is cut before the search, so an overlong password is looked up by its cut form.
  const std::string Key = CutShortString(Text);
  for (;;) {
    if (TDataSession* S = Session()) {
      if (TDataPassword* P = S->FindPassword(Key)) {
        TakePassword(*P);
        Digest = P->HeaderDigest();
        return;
      }
    }
    AskForPassword();
  }
}

void TDataTable::SetTableProperties(uint32_t LocaleID, uint16_t UserMajor, uint16_t UserMinor,
                                    int64_t LastAutoInc, uint32_t BlobBlockSize,
                                    uint32_t IndexPageSize, const std::string& Description,
                                    const std::string& PasswordText, bool Encrypted) {
  TDataTableSettings Settings;
  Settings.LocaleID = LocaleID;
  Settings.UserMajorVersion = UserMajor;
  Settings.UserMinorVersion = UserMinor;
  // A negative last value is stored as 0, so -1 becomes 0 while 41 stays 41.
  Settings.LastAutoIncValue = LastAutoInc < 0 ? 0 : uint32_t(LastAutoInc);
  Settings.BlobBlockSize = BlobBlockSize;
  Settings.IndexPageSize = IndexPageSize;
  Settings.Description = Description;
  Settings.Encrypted = Encrypted;
  // This may prompt or raise, so it runs before the settings reach the file.
  if (Encrypted) PasswordDigest(PasswordText, Settings.PasswordDigest);
  FDataFile->SetTableSettings(Settings);
}

void TDataTable::EncryptBuffer(uint8_t* Buffer, uint32_t Length) {
  // Without a cipher the buffer is left as it is.
  if (FCipher) GetEngine().EncryptBuffer(*FCipher, Buffer, Length);
}

void TDataTable::DecryptBuffer(uint8_t* Buffer, uint32_t Length) {
  if (FCipher) GetEngine().DecryptBuffer(*FCipher, Buffer, Length);
}

}  // namespace peldan
