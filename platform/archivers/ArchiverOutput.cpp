/*
 * Turns result codes into Japanese messages and copies them to the caller's buffer. A new line
 * joins the kept text first, then the buffer is filled again from the start of that text, so a
 * caller who passes too little room gets the beginning and loses the end.
 */
#include "platform/archivers/ArchiverOutput.h"

#include <cstring>

#include "platform/archivers/ArchiverApi.h"

namespace tessary::archivers {

std::string_view ResultText(int result) {
  switch (result) {
    case ARCHIVER_OK:
      return "正常に終了しました。";
    case ARCHIVER_ERROR_COMMAND_LINE:
      return "コマンドラインが正しくありません。";
    case ARCHIVER_ERROR_DAMAGED:
      return "書庫が壊れています。";
    case ARCHIVER_ERROR_IO:
      return "ファイルの読み書きに失敗しました。";
    case ARCHIVER_ERROR_UNSAFE_ENTRY:
      return "安全に展開できないファイルです。";
    case ARCHIVER_ERROR_TOO_LARGE:
      return "展開するサイズが上限を超えています。";
    case ARCHIVER_ERROR_USER_CANCEL:
      return "処理が中断されました。";
    default:
      return "エラーが発生しました。";
  }
}

TArchiverOutput::TArchiverOutput(char* buffer, uint32_t size)
    : buffer_(size > 0 ? buffer : nullptr), size_(buffer ? size : 0) {
  if (buffer_) buffer_[0] = '\0';
}

void TArchiverOutput::AddLine(std::string_view line) {
  text_.append(line);
  text_ += '\n';
  if (!buffer_) return;
  // One byte stays free for the closing zero: a size of 8 takes 7 bytes of a 10-byte text. The
  // constructor drops a buffer of size 0, so the subtraction cannot wrap.
  size_t n = text_.size() < size_ - 1 ? text_.size() : size_ - 1;
  // Step back over continuation bytes so the last character is whole.
  if (n < text_.size())
    while (n > 0 && (static_cast<unsigned char>(text_[n]) & 0xC0) == 0x80) --n;
  std::memcpy(buffer_, text_.data(), n);
  buffer_[n] = '\0';
}

int TArchiverOutput::Fail(int result, std::string_view subject) {
  std::string line(ResultText(result));
  line += '(';
  line += subject;
  line += ')';
  AddLine(line);
  return result;
}

}  // namespace tessary::archivers
