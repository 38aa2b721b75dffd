/*
 * Writes a single-folder MSZIP cabinet to a descriptor supplied by the caller. The constructor
 * checks the whole entry list and writes header, folder and file records from the declared sizes;
 * AddData then takes the files' bytes as one continuous stream in entry order and cuts it into
 * compressed blocks. Finish must come last: it flushes the remainder and patches in the total size
 * and block count, which are unknown until then. A CabError leaves the output incomplete, so the
 * caller has to discard it.
 */
#include "platform/archivers/CabWriter.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/archivers/CabFormat.h"

namespace tessary::cab {

namespace {

constexpr uint32_t kFolderOffset = kHeaderSize;
constexpr uint32_t kFilesOffset = kHeaderSize + kFolderSize;
// Deflate's worst case for one block stays far below the 16-bit size field.
constexpr size_t kOutCapacity = kDataSize + 2 + kMaxBlockSize + kMaxBlockSize / 8 + 64;

[[noreturn]] void WriteFailed() {
  throw CabError(kResultIoError, "書庫ファイルの書き込みに失敗しました。");
}

}  // namespace

CabWriter::CabWriter(int fd, std::vector<CabWriteEntry> entries)
    : fd_(fd), entries_(std::move(entries)) {
  if (entries_.size() > 0xFFFF)
    throw CabError(kResultBadCommand, "書庫に格納できるファイルは 65535 個までです。");
  uint32_t filesSize = 0;
  for (const CabWriteEntry& e : entries_) {
    if (e.name.empty() || e.name.size() > kMaxNameSize || e.name.find('\0') != std::string::npos)
      throw CabError(kResultBadCommand, "格納できないファイル名です。(" + e.name + ")");
    filesSize += kFileSize + static_cast<uint32_t>(e.name.size()) + 1;
    expected_ += e.size;
  }
  if (expected_ > kMaxFolderData)
    throw CabError(kResultBadCommand, "書庫に格納するファイルの合計が大きすぎます。");

  std::vector<uint8_t> head(kFilesOffset + filesSize, 0);
  std::memcpy(head.data(), "MSCF", 4);
  PutU32(&head[16], kFilesOffset);
  head[24] = 3;  // version 1.3
  head[25] = 1;
  PutU16(&head[26], 1);
  PutU16(&head[28], static_cast<uint16_t>(entries_.size()));
  PutU32(&head[kFolderOffset], kFilesOffset + filesSize);
  PutU16(&head[kFolderOffset + 6], kCompressMszip);
  uint8_t* p = &head[kFilesOffset];
  // Offsets count uncompressed bytes in the joined stream: files of 10 and 20 bytes get 0 and 10,
  // and expected_ is 30. AddData must therefore be fed in this order.
  uint32_t offset = 0;
  for (const CabWriteEntry& e : entries_) {
    PutU32(p, e.size);
    PutU32(p + 4, offset);
    PutU16(p + 8, 0);
    PutU16(p + 10, e.date);
    PutU16(p + 12, e.time);
    PutU16(p + 14, e.attribs);
    std::memcpy(p + kFileSize, e.name.data(), e.name.size());
    // The extra byte is the name's terminating zero, already there because head was zero-filled.
    p += kFileSize + e.name.size() + 1;
    offset += e.size;
  }
  Write(head.data(), head.size());

  if (deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw CabError(kResultIoError, "圧縮の準備に失敗しました。");
  zReady_ = true;
  block_.reserve(kMaxBlockSize);
  out_.resize(kOutCapacity);
}

CabWriter::~CabWriter() {
  if (zReady_) deflateEnd(&z_);
}

void CabWriter::AddData(const uint8_t* data, size_t size) {
  // received_ never exceeds expected_, so this unsigned subtraction cannot wrap.
  if (size > expected_ - received_)
    throw CabError(kResultIoError, "ファイルの読み込み中に大きさが変わりました。");
  received_ += size;
  while (size > 0) {
    const size_t n = std::min<size_t>(size, kMaxBlockSize - block_.size());
    block_.insert(block_.end(), data, data + n);
    data += n;
    size -= n;
    if (block_.size() == kMaxBlockSize) FlushBlock();
  }
}

void CabWriter::Finish() {
  if (received_ != expected_)
    throw CabError(kResultIoError, "ファイルの読み込み中に大きさが変わりました。");
  if (!block_.empty()) FlushBlock();
  uint8_t total[4];
  PutU32(total, static_cast<uint32_t>(written_));
  WriteAt(8, total, 4);
  uint8_t count[2];
  PutU16(count, static_cast<uint16_t>(blocks_));
  WriteAt(kFolderOffset + 4, count, 2);
}

void CabWriter::FlushBlock() {
  // Each block is a complete deflate stream, but its matches may reach into the previous block's
  // plain bytes. The dictionary must be set after the reset, which would drop it, and before
  // deflate.
  deflateReset(&z_);
  if (!history_.empty())
    deflateSetDictionary(&z_, history_.data(), static_cast<uInt>(history_.size()));
  // One write per block: its header, "CK" and the deflate stream.
  uint8_t* const head = out_.data();
  uint8_t* const body = head + kDataSize;
  body[0] = 'C';
  body[1] = 'K';
  z_.next_in = block_.data();
  z_.avail_in = static_cast<uInt>(block_.size());
  z_.next_out = body + 2;
  z_.avail_out = static_cast<uInt>(out_.size() - kDataSize - 2);
  if (deflate(&z_, Z_FINISH) != Z_STREAM_END)
    throw CabError(kResultIoError, "データの圧縮に失敗しました。");
  // The compressed size counts "CK" too: 100 deflate bytes are recorded as 102.
  const uint16_t compressed = static_cast<uint16_t>(2 + z_.total_out);
  const uint16_t uncompressed = static_cast<uint16_t>(block_.size());
  PutU32(head, DataBlockChecksum(body, compressed, uncompressed));
  PutU16(head + 4, compressed);
  PutU16(head + 6, uncompressed);
  Write(head, kDataSize + compressed);
  ++blocks_;
  // The plain bytes become the next block's dictionary; the swap hands the old buffer back to
  // block_ for reuse.
  history_.swap(block_);
  block_.clear();
}

void CabWriter::Write(const void* data, size_t size) {
  WriteAt(written_, data, size);
  written_ += size;
  if (written_ > 0xFFFFFFFFu) throw CabError(kResultIoError, "書庫ファイルが大きすぎます。");
}

// Leaves written_ alone, so Finish can patch earlier fields without moving the append position.
void CabWriter::WriteAt(uint64_t offset, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = pwrite(fd_, p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) WriteFailed();
    p += n;
    offset += static_cast<uint64_t>(n);
    size -= static_cast<size_t>(n);
  }
}

}  // namespace tessary::cab
