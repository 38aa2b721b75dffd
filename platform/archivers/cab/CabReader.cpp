/*
 * Checks a cabinet's tables in full when it is opened, then decodes blocks on demand. The
 * constructor goes through the header, the folder records, each folder's block headers and last
 * the file entries, because an entry's range is tested against its folder's unpacked total.
 * Extract treats an entry as a range of its folder's output and has DecodeNextBlock run forward
 * until that range is in out_. The folder number, block index, out_ and history_ form one decoder
 * position that successive calls share, so entries taken in ascending offset order need a single
 * pass, while going back decodes the folder again from its first block.
 */
#include "platform/archivers/cab/CabReader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/archivers/SafeFile.h"
#include "platform/archivers/cab/CabFormat.h"

namespace tessary::cab {

namespace {

[[noreturn]] void Damaged(const std::string& what) {
  throw CabError(ARCHIVER_ERROR_DAMAGED, what);
}

// Owns the descriptor and closes it. The size is the one found at opening and is not refreshed.
class FileSource : public CabSource {
 public:
  FileSource(int fd, uint64_t size) : fd_(fd), size_(size) {}
  ~FileSource() override { close(fd_); }
  uint64_t Size() const override { return size_; }
  void Read(uint64_t offset, void* buffer, size_t size) override {
    // Comparing size with what is left after offset, rather than adding the two, keeps a huge
    // offset from wrapping past the check.
    if (offset > size_ || size > size_ - offset) Damaged("ファイルの終わり");
    auto* p = static_cast<uint8_t*>(buffer);
    while (size > 0) {
      // pread may deliver less than asked, so the loop carries on from where it stopped.
      const ssize_t n = pread(fd_, p, size, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw CabError(ARCHIVER_ERROR_IO, "読み込み");
      // The range was inside the size at opening, so an early end means the file has shrunk since.
      if (n == 0) Damaged("ファイルの終わり");
      p += n;
      offset += static_cast<uint64_t>(n);
      size -= static_cast<size_t>(n);
    }
  }

 private:
  int fd_;
  uint64_t size_;
};

class MemorySource : public CabSource {
 public:
  MemorySource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint64_t Size() const override { return size_; }
  void Read(uint64_t offset, void* buffer, size_t size) override {
    if (offset > size_ || size > size_ - offset) Damaged("ファイルの終わり");
    // An empty source may hold a null pointer, which memcpy must not get even for zero bytes.
    if (size) std::memcpy(buffer, data_ + offset, size);
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

}  // namespace

std::unique_ptr<CabSource> OpenCabFile(const std::string& path) {
  struct stat st {};
  const int fd = archivers::OpenRegularFile(path, st);
  if (fd < 0) throw CabError(ARCHIVER_ERROR_IO, path);
  return std::make_unique<FileSource>(fd, static_cast<uint64_t>(st.st_size));
}

std::unique_ptr<CabSource> CabMemory(const uint8_t* data, size_t size) {
  return std::make_unique<MemorySource>(data, size);
}

CabReader::CabReader(std::unique_ptr<CabSource> source) : source_(std::move(source)) {
  const uint64_t size = source_->Size();
  if (size < kHeaderSize) Damaged("ヘッダー");
  uint8_t h[kHeaderSize];
  source_->Read(0, h, sizeof h);
  if (std::memcmp(h, "MSCF", 4) != 0) Damaged("ヘッダー");
  const uint32_t total = GetU32(h + 8);
  // A cut-off archive is noticed here, before anything is listed or written.
  if (total > size || total < kHeaderSize) Damaged("書庫の大きさ");
  // Tables and blocks are bounded by the size the header claims, which may be smaller than the
  // file: trailing bytes are tolerated, but no block or entry may reach into them.
  limit_ = total;
  const uint32_t filesOffset = GetU32(h + 16);
  if (h[25] != 1) Damaged("版");
  const uint16_t folderCount = GetU16(h + 26);
  const uint16_t fileCount = GetU16(h + 28);
  const uint16_t flags = GetU16(h + 30);
  if (flags & (kFlagPrevCabinet | kFlagNextCabinet)) Damaged("複数に分割された書庫");

  uint64_t pos = kHeaderSize;
  uint16_t headerReserve = 0;
  uint8_t folderReserve = 0;
  // The header's and folders' reserved areas are skipped. The per-block size is kept, since it
  // shifts the bytes of every block, and it must be known before ReadFolderBlocks runs.
  if (flags & kFlagReservePresent) {
    uint8_t r[4];
    source_->Read(pos, r, 4);
    headerReserve = GetU16(r);
    folderReserve = r[2];
    dataReserve_ = r[3];
    pos += 4 + headerReserve;
  }
  if (pos > limit_) Damaged("ヘッダー");

  // Each block header takes at least 8 bytes, so the claimed counts cannot exceed this.
  std::vector<std::pair<uint32_t, uint16_t>> folderHeads;
  uint64_t blockTotal = 0;
  for (uint16_t i = 0; i < folderCount; ++i) {
    if (pos + kFolderSize > limit_) Damaged("フォルダー");
    uint8_t f[kFolderSize];
    source_->Read(pos, f, sizeof f);
    Folder folder;
    folder.type = GetU16(f + 6) & kCompressMask;
    folderHeads.emplace_back(GetU32(f), GetU16(f + 4));
    blockTotal += GetU16(f + 4);
    folders_.push_back(std::move(folder));
    pos += kFolderSize + folderReserve;
  }
  // The sum over all folders bounds the memory that ReadFolderBlocks reserves, so it is tested
  // before the first call. With limit_ at 1,000, 125 blocks pass (1,000 bytes) and 126 are refused
  // (1,008).
  if (blockTotal * kDataSize > limit_) Damaged("データブロック数");
  for (size_t i = 0; i < folders_.size(); ++i)
    ReadFolderBlocks(folders_[i], folderHeads[i].first, folderHeads[i].second);

  pos = filesOffset;
  for (uint16_t i = 0; i < fileCount; ++i) {
    if (pos + kFileSize > limit_) Damaged("ファイル項目");
    uint8_t f[kFileSize + kMaxNameSize + 1];
    // Reads the fixed part and the longest allowed name with its terminator at once, 273 bytes, or
    // less near the end of the cabinet. The check above leaves at least 16, so avail - kFileSize
    // cannot wrap. A name with no NUL in this range is refused.
    const size_t avail = static_cast<size_t>(std::min<uint64_t>(sizeof f, limit_ - pos));
    source_->Read(pos, f, avail);
    const auto* end = static_cast<const uint8_t*>(std::memchr(f + kFileSize, 0, avail - kFileSize));
    if (!end) Damaged("ファイル名");
    CabEntry e;
    e.size = GetU32(f);
    e.offset = GetU32(f + 4);
    e.folder = GetU16(f + 8);
    e.date = GetU16(f + 10);
    e.time = GetU16(f + 12);
    e.attribs = GetU16(f + 14);
    e.name.assign(reinterpret_cast<const char*>(f + kFileSize), end - (f + kFileSize));
    // Tested before the folder count, because a cabinet with 65,534 or more folders would
    // otherwise accept 0xFFFD as an ordinary index.
    if (e.folder >= kFolderContinuedMin) Damaged("複数に分割された書庫");
    if (e.folder >= folders_.size()) Damaged("フォルダー番号");
    // Added in 64 bits, as two 32-bit values can wrap. Extract relies on this check: the blocks of
    // the folder are sure to cover the entry.
    if (uint64_t(e.offset) + e.size > folders_[e.folder].unpacked) Damaged("ファイルの大きさ");
    pos += kFileSize + e.name.size() + 1;
    entries_.push_back(std::move(e));
  }
}

CabReader::~CabReader() {
  if (zReady_) inflateEnd(&z_);
}

// Walks the chain of block headers without reading the data between them. With no reserve, a
// header at 100 with 50 packed bytes puts the next one at 158. Both the header and its data are
// checked against limit_ before they are used.
void CabReader::ReadFolderBlocks(Folder& folder, uint64_t pos, uint32_t count) {
  folder.blocks.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    if (pos + kDataSize + dataReserve_ > limit_) Damaged("データブロック");
    uint8_t d[kDataSize];
    source_->Read(pos, d, sizeof d);
    Block b{pos, GetU16(d + 4), GetU16(d + 6)};
    // A block of no output would continue into a next cabinet.
    if (b.unpacked == 0) Damaged("データブロック");
    // DecodeNextBlock reads the two signature bytes and subtracts them from the packed size
    // without a further check, so a shorter block must stop here.
    if (folder.type == kCompressMszip && (b.unpacked > kMaxBlockSize || b.packed < 2))
      Damaged("データブロック");
    // The stored branch of DecodeNextBlock copies the unpacked count out of a buffer sized by the
    // packed count, so the two must agree.
    if (folder.type == kCompressNone && b.packed != b.unpacked) Damaged("データブロック");
    pos += kDataSize + dataReserve_;
    if (pos + b.packed > limit_) Damaged("データブロック");
    pos += b.packed;
    folder.packed += b.packed;
    folder.unpacked += b.unpacked;
    folder.blocks.push_back(b);
  }
}

namespace {

const char* MethodName(uint16_t type) {
  switch (type) {
    case kCompressNone:
      return "NONE";
    case kCompressMszip:
      return "MSZIP";
    case 2:
      return "QUANTUM";
    case 3:
      return "LZX";
    default:
      return "UNKNOWN";
  }
}

}  // namespace

const char* CabReader::Method(const CabEntry& entry) const {
  return MethodName(folders_[entry.folder].type);
}

// Splits the folder's packed bytes in proportion to unpacked size, rounded to nearest. For 1,000
// of 4,000 bytes in a folder packed to 303, (303,000 + 2,000) / 4,000 gives 76. A folder without
// data would divide by zero, hence the early return.
uint32_t CabReader::CompressedSize(const CabEntry& entry) const {
  const Folder& f = folders_[entry.folder];
  if (f.unpacked == 0) return 0;
  return static_cast<uint32_t>(std::min<uint64_t>(
      0xFFFFFFFFu, (uint64_t(entry.size) * f.packed + f.unpacked / 2) / f.unpacked));
}

// Refuses an unsupported method before touching any state, so the position in the previous folder
// stays usable.
void CabReader::Rewind(uint16_t folder) {
  const uint16_t type = folders_[folder].type;
  if (type != kCompressNone && type != kCompressMszip)
    Damaged(std::string("未対応の圧縮形式 ") + MethodName(type));
  current_ = folder;
  next_ = 0;
  outStart_ = 0;
  out_.clear();
  history_.clear();
}

void CabReader::DecodeNextBlock() {
  const Folder& folder = folders_[current_];
  if (next_ >= folder.blocks.size()) Damaged("データブロック");
  const Block& b = folder.blocks[next_++];
  const size_t headSize = kDataSize + dataReserve_;
  in_.resize(headSize + b.packed);
  source_->Read(b.offset, in_.data(), in_.size());
  const uint8_t* data = in_.data() + headSize;
  const uint32_t stored = GetU32(in_.data());
  // A zero checksum means the writer computed none.
  if (stored != 0 &&
      stored != DataBlockChecksum(data, b.packed, b.unpacked, in_.data() + kDataSize, dataReserve_))
    Damaged("チェックサム");

  // Must come before the resize: it moves the start past the block still in out_. After Rewind
  // out_ is empty, so the first block starts at 0.
  outStart_ += out_.size();
  out_.resize(b.unpacked);
  if (folder.type == kCompressNone) {
    std::memcpy(out_.data(), data, b.unpacked);
  } else {
    if (data[0] != 'C' || data[1] != 'K') Damaged("MSZIP ブロック");
    if (!zReady_) {
      if (inflateInit2(&z_, -15) != Z_OK) throw CabError(ARCHIVER_ERROR_IO, "zlib");
      zReady_ = true;
    } else {
      // A reset also drops the old window, which is why the dictionary is set again for each block
      // after the first.
      inflateReset(&z_);
    }
    if (!history_.empty() &&
        inflateSetDictionary(&z_, history_.data(), static_cast<uInt>(history_.size())) != Z_OK)
      Damaged("MSZIP ブロック");
    z_.next_in = const_cast<uint8_t*>(data + 2);
    z_.avail_in = b.packed - 2u;
    z_.next_out = out_.data();
    z_.avail_out = b.unpacked;
    const int rc = inflate(&z_, Z_FINISH);
    // The block must produce exactly what its header says: no less, and no more.
    if (rc != Z_STREAM_END || z_.avail_out != 0) Damaged("MSZIP ブロック");
  }
  // The next block's window: the folder's last 32 KiB of output.
  if (out_.size() >= kMaxBlockSize) {
    history_.assign(out_.end() - kMaxBlockSize, out_.end());
  } else {
    // A short block keeps part of the older output: 32,768 bytes of history plus a block of 1,000
    // drop the oldest 1,000.
    history_.insert(history_.end(), out_.begin(), out_.end());
    if (history_.size() > kMaxBlockSize)
      history_.erase(history_.begin(), history_.end() - kMaxBlockSize);
  }
}

void CabReader::Extract(const CabEntry& entry,
                        const std::function<void(const uint8_t*, size_t)>& sink) {
  if (entry.size == 0) return;
  // The initial -1 matches no folder number, so the first call always rewinds. Output before
  // outStart_ is gone, so an earlier offset needs a rewind too.
  if (current_ != entry.folder || entry.offset < outStart_) Rewind(entry.folder);
  uint64_t pos = entry.offset;
  const uint64_t end = pos + entry.size;
  try {
    while (pos < end) {
      while (pos >= outStart_ + out_.size()) DecodeNextBlock();
      // The entry may begin inside a block left by the previous call. After an entry of 40,000
      // bytes at offset 0, in blocks of 32,768, outStart_ is 32,768 and an entry at 40,000 starts
      // at 7,232 in out_.
      const size_t from = static_cast<size_t>(pos - outStart_);
      const size_t n = static_cast<size_t>(std::min<uint64_t>(out_.size() - from, end - pos));
      sink(out_.data() + from, n);
      pos += n;
    }
  } catch (...) {
    // A half-decoded block leaves no usable position: the next entry starts afresh.
    current_ = -1;
    throw;
  }
}

}  // namespace tessary::cab
