// Delimited text files: a cursor's records exported one line each, and such a file imported
// into the table. Strings are quoted; dates, times and numbers use the caller's formats.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/cursor/CursorRemote.h"
#include "engine/cursor/DataCursor.h"
#include "engine/cursor/TextTransfer.h"
#include "engine/expr/ImportParser.h"
#include "engine/storage/DataEngine.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/EngineFile.h"
#include "engine/support/Conversions.h"

namespace peldan {

namespace {

constexpr size_t PieceSize = 65536;
// A line longer than this is refused rather than held whole in memory.
constexpr size_t MaxLineBuffer = 16u << 20;
// Room for the text form of any non-string value.
constexpr size_t TextRoom = 256;

bool IsDateTimeType(int Type) {
  return Type == dtDate || Type == dtTime || Type == dtTimestamp;
}

// Export's staging: written to the file whenever the next value would not fit.
class TStagedFile {
 public:
  explicit TStagedFile(TEngineFile& File) : FFile(File) { FStage.reserve(PieceSize); }
  void Add(std::string_view Text) {
    if (FStage.size() + Text.size() > PieceSize) Flush();
    if (Text.size() > PieceSize) {
      FFile.WriteBuffer(Text.data(), uint32_t(Text.size()));
      return;
    }
    FStage.append(Text);
  }
  void Flush() {
    if (!FStage.empty()) FFile.WriteBuffer(FStage.data(), uint32_t(FStage.size()));
    FStage.clear();
  }

 private:
  TEngineFile& FFile;
  std::string FStage;
};

// A transfer the server runs; it is asked for progress when this cursor has someone to tell.
TTextTransfer RemoteTransfer(std::string_view FileName, char Delimiter, uint16_t FieldCount,
                             const TFieldDefinition* Fields, std::string_view DateFormat,
                             std::string_view TimeFormat, char DecimalSeparator, bool Headers,
                             bool Progress) {
  TTextTransfer T;
  T.FileName = std::string(FileName);
  T.Delimiter = Delimiter;
  if (Fields) T.Fields.assign(Fields, Fields + FieldCount);
  T.DateFormat = std::string(DateFormat);
  T.TimeFormat = std::string(TimeFormat);
  T.DecimalSeparator = DecimalSeparator;
  T.Headers = Headers;
  T.Progress = Progress;
  return T;
}

}  // namespace

std::string TDataCursor::TransferFilePath(std::string_view Name) const {
  const TDataSession* S = GetSession();
  if (!S || !S->IsServerSession()) return std::string(Name);
  namespace fs = std::filesystem;
  const std::string Given(Name);
  const auto Refuse = [&]() -> std::string {
    GetEngine().RaiseError(PELDAN_OSEACCES, TErrorArgs{.Table = Given});
  };
  // A client names a file of the server's transfer folder, nothing beside or above it.
  std::string Relative = Given;
  std::replace(Relative.begin(), Relative.end(), '\\', '/');
  if (Relative.empty() || Relative.find('\0') != std::string::npos || Relative.front() == '/' ||
      (Relative.size() >= 2 && Relative[1] == ':'))
    return Refuse();
  for (size_t Begin = 0; Begin <= Relative.size();) {
    size_t End = Relative.find('/', Begin);
    if (End == std::string::npos) End = Relative.size();
    if (End - Begin == 2 && Relative.compare(Begin, 2, "..") == 0) return Refuse();
    Begin = End + 1;
  }
  std::error_code Ec;
  const std::string& Folder = S->ServerSide()->TransferFolder;
  const fs::path Base = fs::weakly_canonical(fs::absolute(Folder.empty() ? "." : Folder, Ec), Ec);
  if (Ec) return Refuse();
  const std::string BaseText = Base.string() + (Base.string().back() == '/' ? "" : "/");
  const auto Inside = [&](const fs::path& P) {
    const std::string Text = P.string();
    return Text.size() > BaseText.size() && Text.compare(0, BaseText.size(), BaseText) == 0;
  };
  // Links are judged by where they lead: the file's real path when it exists, else its
  // folder's real path (an export makes the file there).
  const fs::path Full = Base / Relative;
  if (fs::exists(Full, Ec)) {
    const fs::path Real = fs::canonical(Full, Ec);
    if (Ec || !Inside(Real)) return Refuse();
    return Real.string();
  }
  const fs::path Parent = fs::weakly_canonical(Full.parent_path(), Ec);
  if (Ec || (Parent != Base && !Inside(Parent))) return Refuse();
  const fs::path Target = Parent / Full.filename();
  // A link to nowhere would have the export create its target, wherever that is.
  if (fs::is_symlink(fs::symlink_status(Target, Ec))) return Refuse();
  return Target.string();
}

uint32_t TDataCursor::ExportTable(std::string_view FileName, char Delimiter, uint16_t FieldCount,
                                  const TFieldDefinition* Fields, std::string_view DateFormat,
                                  std::string_view TimeFormat, char DecimalSeparator, bool Headers,
                                  bool InMemory) {
  RequireTable();
  if (IsRemote())
    return Remote().ExportTable(
        *this, RemoteTransfer(FileName, Delimiter, FieldCount, Fields, DateFormat, TimeFormat,
                              DecimalSeparator, Headers, ProgressCallback != nullptr));
  const auto Fail = [&](std::string_view Message, std::string_view Field = {}) {
    GetEngine().RaiseError(PELDAN_EXPORTERROR, {.Database = GetDatabaseName(),
                                                .Table = GetDisplayName(),
                                                .Field = Field,
                                                .Message = Message});
  };
  if (FieldCount == 0 || !Fields) Fail("No fields specified for export data");
  // The cursor's own definitions: offsets handed in from outside are never trusted.
  std::vector<const TFieldDefinition*> Defs;
  for (uint16_t I = 0; I < FieldCount; ++I)
    Defs.push_back(FindFieldDefinition(Fields[I].Name.View()));

  TEngineFile File(InMemory);
  File.FileName = TransferFilePath(FileName);
  File.Exclusive = true;
  File.CreateFile();
  TStagedFile Out(File);
  const std::string Separator(1, Delimiter);

  SetToBegin();
  if (Headers)
    for (size_t I = 0; I < Defs.size(); ++I) {
      Out.Add(Defs[I]->Name.View());
      Out.Add(I + 1 < Defs.size() ? Separator : "\r\n");
    }
  const uint32_t Total = GetRecordCount();
  uint16_t Last = NoProgress;
  ReportProgress(0, Total, Last);
  std::vector<uint8_t> Record(size_t(RecordSize) + 8, 0);
  std::vector<uint8_t> Value;
  std::string Text;
  uint32_t Done = 0;
  while (GetNextRecord(Record.data()) == PELDAN_NONE) {
    for (size_t I = 0; I < Defs.size(); ++I) {
      const TFieldDefinition& D = *Defs[I];
      Text.clear();
      if (Record[D.Offset] != 0 && D.DataType != dtBlob) {
        const uint8_t* Bytes = Record.data() + D.Offset + 1;
        if (D.DataType == dtString) {
          const std::string_view S(reinterpret_cast<const char*>(Bytes),
                                   strnlen(reinterpret_cast<const char*>(Bytes), D.PhysicalSize));
          // An import ends a quoted value at a line break: such a value would not read back.
          if (S.find_first_of("\r\n") != std::string_view::npos)
            Fail("Error exporting data value", D.Name.View());
          Text = '"';
          for (char C : S) {
            Text += C;
            if (C == '"') Text += '"';
          }
          Text += '"';
        } else {
          Value.assign(std::max<size_t>(D.PhysicalSize, TextRoom) + 1, 0);
          std::memcpy(Value.data(), Bytes, D.PhysicalSize);
          bool Converted;
          if (IsDateTimeType(D.DataType))
            Converted =
                DateTimeValueToText(Value.data(), Value.size(), D.DataType, DateFormat, TimeFormat);
          else if (D.DataType == dtFloat || D.DataType == dtBcd)
            Converted = NumberValueToText(Value.data(), Value.size(), D.DataType, DecimalSeparator);
          else
            Converted = ConvertFieldValue(D.DataType, D.PhysicalSize, D.PhysicalScale, dtString,
                                          uint16_t(TextRoom), 0, Value.data(), Value.size());
          if (!Converted) Fail("Error exporting data value", D.Name.View());
          Text = reinterpret_cast<const char*>(Value.data());
        }
      }
      Text += I + 1 < Defs.size() ? Separator : "\r\n";
      Out.Add(Text);
    }
    ReportProgress(++Done, Total, Last);
  }
  Out.Flush();
  File.CloseFile();
  ReportProgress(1, 1, Last, true);
  return Done;
}

uint32_t TDataCursor::ImportTable(std::string_view FileName, char Delimiter, uint16_t FieldCount,
                                  const TFieldDefinition* Fields, std::string_view DateFormat,
                                  std::string_view TimeFormat, char DecimalSeparator, bool Headers,
                                  bool InMemory) {
  RequireTable();
  if (IsRemote())
    return Remote().ImportTable(
        *this, RemoteTransfer(FileName, Delimiter, FieldCount, Fields, DateFormat, TimeFormat,
                              DecimalSeparator, Headers, ProgressCallback != nullptr));
  RequireWritable();
  std::vector<const TFieldDefinition*> Defs;
  for (uint16_t I = 0; Fields && I < FieldCount; ++I)
    Defs.push_back(FindFieldDefinition(Fields[I].Name.View()));

  TEngineFile File(InMemory);
  File.FileName = TransferFilePath(FileName);
  File.Exclusive = true;
  File.ReadOnly = true;
  File.OpenFile();
  const uint64_t FileSize = File.GetSize();

  TImportParser Parser(this);
  Parser.Delimiter = Delimiter;
  Parser.ErrorCode = PELDAN_IMPORTERROR;
  Parser.DatabaseName = GetDatabaseName();
  Parser.TableName = GetDisplayName();
  Parser.SourceName = "import data";
  if (Defs.empty() && !Headers) {
    Parser.SetLine("");
    Parser.RaiseError("No fields specified");
  }

  uint16_t Last = NoProgress;
  ReportProgress(0, FileSize, Last);
  std::vector<uint8_t> Record(size_t(RecordSize) + 8, 0);
  std::vector<uint8_t> Value;
  SetDefaultValues(Record.data());
  bool HeaderLine = Headers;
  size_t Position = 0;  // field of the next value on the line
  bool LineHasValues = false;
  uint32_t Added = 0;
  int32_t LineNo = 1;  // line of the first line of the piece being parsed
  uint64_t ReadTotal = 0;
  std::string Data;  // the carried part of the last piece, then the new one
  std::vector<char> Piece(PieceSize);

  const auto EndOfLine = [&] {
    if (HeaderLine) {
      HeaderLine = false;
    } else if (LineHasValues) {
      AppendRecord(Record.data(), false);
      ++Added;
      SetDefaultValues(Record.data());
    }
    Position = 0;
    LineHasValues = false;
  };
  const auto StoreValue = [&](const std::string& Text) {
    if (HeaderLine) {
      Defs.push_back(FindFieldDefinition(Text));
      return;
    }
    if (Position >= Defs.size()) Parser.RaiseError("Invalid number of fields");
    const TFieldDefinition& D = *Defs[Position];
    LineHasValues = true;
    if (D.Computed) return;
    if (D.DataType == dtBlob) {
      std::memset(Record.data() + D.Offset, 0, size_t(D.PhysicalSize) + 1);
      return;
    }
    Value.assign(std::max<size_t>(D.PhysicalSize, Text.size()) + TextRoom, 0);
    std::memcpy(Value.data(), Text.data(), Text.size());
    bool Converted;
    if (IsDateTimeType(D.DataType))
      Converted =
          TextToDateTimeValue(Value.data(), Value.size(), D.DataType, DateFormat, TimeFormat);
    else if (D.DataType == dtFloat || D.DataType == dtBcd)
      Converted = TextToNumberValue(Value.data(), Value.size(), D.DataType, D.PhysicalScale,
                                    DecimalSeparator);
    else
      Converted = ConvertFieldValue(dtString, uint16_t(std::min<size_t>(Text.size() + 1, 0xFFFF)),
                                    0, D.DataType, D.PhysicalSize, D.PhysicalScale, Value.data(),
                                    Value.size());
    if (!Converted) Parser.RaiseInvalidValue();
    std::memcpy(Record.data() + D.Offset + 1, Value.data(), D.PhysicalSize);
    Record[D.Offset] = 1;
  };

  bool End = false;
  while (!End) {
    const uint32_t Got = File.ReadBuffer(Piece.data(), uint32_t(Piece.size()), true);
    ReadTotal += Got;
    End = Got == 0;
    Data.append(Piece.data(), Got);
    // A line is parsed whole: what follows the last line break waits for the next piece. A CR
    // at the very end may be the first half of a CR LF.
    size_t Cut = Data.size();
    if (!End) {
      size_t Break = Data.find_last_of("\r\n");
      if (Break != std::string::npos && Break + 1 == Data.size() && Data[Break] == '\r')
        Break = Break == 0 ? std::string::npos : Data.find_last_of("\r\n", Break - 1);
      if (Break == std::string::npos) {
        if (Data.size() > MaxLineBuffer) {
          Parser.SetLine("");
          for (int32_t I = 1; I < LineNo; ++I) Parser.NextLine();
          Parser.RaiseError("Line too long");
        }
        continue;
      }
      Cut = Break + 1;
    }
    std::string Lines = Data.substr(0, Cut);
    Data.erase(0, Cut);
    // The tokenizer stops at a zero byte; the rest of the file must not vanish with it.
    std::replace(Lines.begin(), Lines.end(), '\0', ' ');
    // CR LF is one line break; the columns inside the lines stay as they are.
    for (size_t P = Lines.find("\r\n"); P != std::string::npos; P = Lines.find("\r\n", P))
      Lines.erase(P, 1);
    Parser.SetLine(Lines);
    for (int32_t I = 1; I < LineNo; ++I) Parser.NextLine();
    for (;;) {
      const uint8_t Kind = Parser.NextValue();
      if (Kind == ikEnd) break;
      if (Kind == uint8_t('\r') || Kind == uint8_t('\n')) {
        EndOfLine();
        Parser.NextLine();
      } else if (Kind == uint8_t(Delimiter)) {
        ++Position;
      } else {
        StoreValue(Parser.ValueText());
      }
    }
    LineNo = Parser.LineNo();
    ReportProgress(ReadTotal, FileSize, Last);
  }
  // The last line of the file, without a line break.
  EndOfLine();
  File.CloseFile();
  Resynchronize();
  ReportProgress(1, 1, Last, true);
  return Added;
}

}  // namespace peldan
