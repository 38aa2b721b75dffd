#pragma once
// The messages an archiver library leaves in the caller's output buffer.
#include <cstdint>
#include <string>
#include <string_view>

namespace tessary::archivers {

// The Japanese text for a result code (ArchiverApi.h), without the subject.
std::string_view ResultText(int result);

// Writes lines into the caller's buffer as they come, so that whatever stops the command
// the buffer holds what was said so far. The buffer always ends in a zero byte and is never
// cut inside a UTF-8 character; a null buffer or a size of 0 takes nothing.
class TArchiverOutput {
 public:
  TArchiverOutput(char* buffer, uint32_t size);

  void AddLine(std::string_view line);
  // Adds "<text of the result>(<subject>)" and gives the result back, so that a failure
  // is reported and returned in one statement.
  int Fail(int result, std::string_view subject);

  // Everything added, also what did not fit.
  const std::string& Text() const { return text_; }

 private:
  char* buffer_;
  uint32_t size_;
  std::string text_;
};

}  // namespace tessary::archivers
