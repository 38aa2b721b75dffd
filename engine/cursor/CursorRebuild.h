#pragma once
// What optimise, copy and alter table hold while they build a table through a second cursor:
// the folder opened for it, the cursor, the new table until it took its place, and a password
// lent to the session. Whatever way the operation ends, all of it is given back.
#include <string>

#include "engine/cursor/DataCursor.h"
#include "engine/storage/DataSession.h"

namespace peldan {

struct TDataCursor::TRebuild {
  explicit TRebuild(TDataSession* Owner) : Session(Owner) {}
  ~TRebuild() { Finish(); }
  TRebuild(const TRebuild&) = delete;
  TRebuild& operator=(const TRebuild&) = delete;

  // Lends the session the password of a new encrypted table for the operation's duration.
  void LendPassword(const std::string& Text) {
    if (!Session || Text.empty() || Session->PasswordExists(Text)) return;
    Session->AddPassword(Text);
    LentPassword = Text;
  }

  // Closes and frees the cursor, deletes the new table unless it was kept, closes the folder
  // and takes a lent password back. Nothing here may hide the error that ended the operation.
  void Finish() noexcept {
    if (Target) {
      try {
        TDataCursor::Destroy(Target);
      } catch (...) {
      }
      Target = nullptr;
    }
    if (DropTarget && Folder) {
      try {
        Folder->DeleteTable(TargetName);
      } catch (...) {
      }
    }
    DropTarget = false;
    if (Handle && Session) Session->CloseDataDirectory(Handle);
    Handle = nullptr;
    Folder = nullptr;
    if (!LentPassword.empty() && Session) Session->RemovePassword(LentPassword);
    LentPassword.clear();
  }

  TDataSession* Session;
  TSessionFolder* Handle = nullptr;
  TDataDirectory* Folder = nullptr;
  TDataCursor* Target = nullptr;
  std::string TargetName;
  // The new table is deleted at the end: it has not taken the old one's place.
  bool DropTarget = false;
  std::string LentPassword;
};

}  // namespace peldan
