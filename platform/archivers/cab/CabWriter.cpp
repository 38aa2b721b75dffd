/*
 * Streams file contents into a cabinet whose tables are written before the first data byte. The
 * constructor lays out the header, folder and entries from the announced sizes, AddData gathers
 * bytes into blocks without regard to file boundaries, and FlushBlock compresses and appends each
 * block. Finish must come last, as it fills in the two values unknown until then. Until that point
 * the total size in the header is zero, which CabReader refuses, so an abandoned file does not
 * pass for a cabinet.
 */
#include "platform/archivers/cab/CabWriter.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/archivers/cab/CabFormat.h"

namespace tessary::cab {

namespace {

constexpr uint32_t kFolderOffset = kHeaderSize;
constexpr uint32_t kFilesOffset = kHeaderSize + kFolderSize;
// Deflate's worst case for one block stays far below the 16-bit size field.
constexpr size_t kOutCapacity = kDataSize + 2 + kMaxBlockSize + kMaxBlockSize / 8 + 64;

[[noreturn]] void WriteFailed() {
  throw CabError(ARCHIVER_ERROR_IO, "書庫の書き込み");
}

}  // namespace

CabWriter::CabWriter(int fd, std::vector<CabWriteEntry> entries)
    : fd_(fd), entries_(std::move(entries)) {
  if (entries_.size() > 0xFFFF)
    throw CabError(ARCHIVER_ERROR_COMMAND_LINE, "65535 個を超えるファイル");
  size_t filesSize = 0;
  for (const CabWriteEntry& e : entries_) {
    // A NUL inside the name would end it early for a reader and shift every entry after it.
    if (e.name.empty() || e.name.size() > kMaxNameSize || e.name.find('\0') != std::string::npos)
      throw CabError(ARCHIVER_ERROR_COMMAND_LINE, "格納できない名前 " + e.name);
    filesSize += kFileSize + e.name.size() + 1;
    expected_ += e.size;
  }
  // This limit also keeps the 32-bit entry offsets from wrapping and the block count within 16
  // bits.
  if (expected_ > kMaxFolderData)
    throw CabError(ARCHIVER_ERROR_COMMAND_LINE, "合計 2 GB を超えるファイル");

  uint8_t fixed[kFilesOffset] = {};
  std::memcpy(fixed, "MSCF", 4);
  PutU32(fixed + 16, kFilesOffset);
  fixed[24] = 3;  // version 1.3
  fixed[25] = 1;
  PutU16(fixed + 26, 1);
  PutU16(fixed + 28, static_cast<uint16_t>(entries_.size()));
  // The data starts right after the entries: a single file "a.txt" takes 16 + 5 + 1 bytes, so its
  // first block is at 44 + 22 = 66.
  PutU32(fixed + kFolderOffset, static_cast<uint32_t>(kFilesOffset + filesSize));
  PutU16(fixed + kFolderOffset + 6, kCompressMszip);
  std::vector<uint8_t> head(fixed, fixed + kFilesOffset);
  head.resize(kFilesOffset + filesSize);
  uint8_t* p = &head[kFilesOffset];
  uint32_t offset = 0;
  for (const CabWriteEntry& e : entries_) {
    PutU32(p, e.size);
    PutU32(p + 4, offset);
    PutU16(p + 8, 0);
    PutU16(p + 10, e.date);
    PutU16(p + 12, e.time);
    PutU16(p + 14, e.attribs);
    std::memcpy(p + kFileSize, e.name.data(), e.name.size());
    // The extra byte is the name's terminator, already zero from the resize.
    p += kFileSize + e.name.size() + 1;
    // Entries lie back to back in list order, so AddData must receive their bytes in that same
    // order.
    offset += e.size;
  }
  Write(head.data(), head.size());

  if (deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw CabError(ARCHIVER_ERROR_IO, "zlib");
  zReady_ = true;
  block_.reserve(kMaxBlockSize);
  out_.resize(kOutCapacity);
}

CabWriter::~CabWriter() {
  if (zReady_) deflateEnd(&z_);
}

void CabWriter::AddData(const uint8_t* data, size_t size) {
  // received_ never exceeds expected_, so the subtraction cannot wrap. Excess data is refused
  // before any of it is stored.
  if (size > expected_ - received_)
    throw CabError(ARCHIVER_ERROR_IO, "読み込み中に大きさが変わったファイル");
  received_ += size;
  while (size > 0) {
    // With 30,000 bytes waiting and 5,000 arriving, 2,768 complete the block and 2,232 begin the
    // next. A full block is flushed at once, so there is room on each pass.
    const size_t n = std::min<size_t>(size, kMaxBlockSize - block_.size());
    block_.insert(block_.end(), data, data + n);
    data += n;
    size -= n;
    if (block_.size() == kMaxBlockSize) FlushBlock();
  }
}

void CabWriter::Finish() {
  if (received_ != expected_)
    throw CabError(ARCHIVER_ERROR_IO, "読み込み中に大きさが変わったファイル");
  // Has to precede the patches below, since it changes both written_ and blocks_. It finds nothing
  // to do when the data ended exactly on a block boundary.
  if (!block_.empty()) FlushBlock();
  uint8_t total[4];
  PutU32(total, static_cast<uint32_t>(written_));
  WriteAt(8, total, 4);
  uint8_t count[2];
  PutU16(count, static_cast<uint16_t>(blocks_));
  WriteAt(kFolderOffset + 4, count, 2);
}

void CabWriter::FlushBlock() {
  // Each block is a complete deflate stream, but the previous block is set as its dictionary so
  // that matches can reach back into it.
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
  if (deflate(&z_, Z_FINISH) != Z_STREAM_END) throw CabError(ARCHIVER_ERROR_IO, "zlib");
  const uint16_t compressed = static_cast<uint16_t>(2 + z_.total_out);
  const uint16_t uncompressed = static_cast<uint16_t>(block_.size());
  PutU32(head, DataBlockChecksum(body, compressed, uncompressed));
  PutU16(head + 4, compressed);
  PutU16(head + 6, uncompressed);
  Write(head, kDataSize + compressed);
  ++blocks_;
  // One block is enough history: every block but the last is a full 32,768 bytes, the whole
  // deflate window. Swapping also reuses the old buffer.
  history_.swap(block_);
  block_.clear();
}

void CabWriter::Write(const void* data, size_t size) {
  // written_ is both the append position and the final size. Finish patches through WriteAt
  // directly, so it leaves this count alone.
  WriteAt(written_, data, size);
  written_ += size;
  if (written_ > 0xFFFFFFFFu) throw CabError(ARCHIVER_ERROR_IO, "4 GB を超える書庫");
}

void CabWriter::WriteAt(uint64_t offset, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = pwrite(fd_, p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as a failure too, otherwise the loop could repeat without progress.
    if (n <= 0) WriteFailed();
    p += n;
    offset += static_cast<uint64_t>(n);
    size -= static_cast<size_t>(n);
  }
}

}  // namespace tessary::cab
