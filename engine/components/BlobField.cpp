/*
 * Reads and writes BLOB contents through streams that the dataset creates for the field. The text
 * accessors are built on the byte accessors, and the memo versions add the CP932 conversion on
 * top.
 */
#include "engine/components/BlobField.h"

#include "engine/components/DataSet.h"
#include "engine/components/Messages.h"
#include "engine/components/Stream.h"
#include "engine/support/CodePage.h"

namespace peldan {

std::vector<uint8_t> TBlobField::GetAsBytes() const {
  std::vector<uint8_t> B;
  // The returned length sets the final size, because GetBlobFieldData grows the vector but does
  // not trim it.
  B.resize(static_cast<size_t>(DataSet()->GetBlobFieldData(FieldNo(), B)));
  return B;
}

void TBlobField::SetAsBytesValue(const std::vector<uint8_t>& V) {
  // The write stream is opened for an empty value too; only the write is skipped.
  auto S = DataSet()->CreateBlobStream(this, TBlobStreamMode::bmWrite);
  if (!V.empty()) S->WriteBuffer(V.data(), static_cast<int64_t>(V.size()));
}

std::string TBlobField::GetAsString() const {
  auto B = GetAsBytes();
  return std::string(B.begin(), B.end());
}

void TBlobField::SetAsStringValue(std::string_view V) {
  SetAsBytesValue(std::vector<uint8_t>(V.begin(), V.end()));
}

void TBlobField::LoadFromStream(TStream& Stream) {
  auto S = DataSet()->CreateBlobStream(this, TBlobStreamMode::bmWrite);
  S->CopyFrom(Stream, 0);
}

void TBlobField::SaveToStream(TStream& Stream) const {
  auto B = GetAsBytes();
  if (!B.empty()) Stream.WriteBuffer(B.data(), static_cast<int64_t>(B.size()));
}

std::string TMemoField::GetAsString() const {
  return Cp932ToUtf8(TBlobField::GetAsString());
}

void TMemoField::SetAsStringValue(std::string_view V) {
  bool Ok = true;
  std::string Cp = Utf8ToCp932(V, &Ok);
  // Raised before a write stream is opened, so text that cannot be converted leaves the BLOB as it
  // was.
  if (!Ok) DatabaseErrorFmt(SFieldUnmappableChar, {DisplayName()}, DataSet());
  TBlobField::SetAsStringValue(Cp);
}

}  // namespace peldan
