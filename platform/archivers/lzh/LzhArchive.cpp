/*
 * Walks an archive's headers, unpacks single entries with their checks, and appends entries to an
 * output file. ReadEntries fills in the TLzhEntry records by which ExtractEntry and CopyEntry find
 * an entry's bytes in the source. In the writer, offset_ marks where the next header goes; it
 * moves only once an entry is complete, so a failed entry is overwritten by the next one or cut
 * off by Finish. Finish has to come last, since it puts the end mark at offset_ and truncates
 * behind it.
 */
#include "platform/archivers/lzh/LzhArchive.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/archivers/ArchiverApi.h"
#include "platform/archivers/lzh/LzhEncoder.h"

namespace tessary::lzh {

namespace {

constexpr size_t kCopyChunk = 256 * 1024;

// Meant for results other than Entry and End: whatever is not a read error counts as damage.
int ToResult(THeaderResult r) {
  return r == THeaderResult::ReadError ? ARCHIVER_ERROR_IO : ARCHIVER_ERROR_DAMAGED;
}

}  // namespace

int ReadEntries(TByteSource& source, std::vector<TLzhEntry>& entries, size_t maxEntries) {
  uint64_t offset = 0;
  // The limit applies to the vector's whole size, entries it held before the call included.
  while (entries.size() < maxEntries) {
    TLzhEntry entry;
    const THeaderResult r = ReadHeader(source, offset, entry);
    if (r == THeaderResult::End) break;
    if (r != THeaderResult::Entry) return ToResult(r);
    offset = entry.NextOffset();
    entries.push_back(std::move(entry));
  }
  return ARCHIVER_OK;
}

// The sink gets the data before the CRC is known, so what it received counts only after
// ARCHIVER_OK.
int ExtractEntry(TByteSource& source, const TLzhEntry& entry, const TUnpackSink& sink) {
  uint16_t crc = 0;
  uint64_t produced = 0;
  bool sinkFailed = false;
  // Both branches below pass their output through here, so size and CRC are taken over the
  // unpacked bytes.
  const TUnpackSink counting = [&](const uint8_t* data, size_t size) {
    crc = Crc16(crc, data, size);
    produced += size;
    if (sink(data, size)) return true;
    sinkFailed = true;
    return false;
  };
  if (entry.method == TMethod::Stored) {
    if (entry.packedSize != entry.originalSize) return ARCHIVER_ERROR_DAMAGED;
    std::vector<uint8_t> chunk(kCopyChunk);
    for (uint64_t done = 0; done < entry.packedSize;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kCopyChunk, entry.packedSize - done));
      if (!source.ReadAt(entry.dataOffset + done, chunk.data(), n)) return ARCHIVER_ERROR_IO;
      if (!counting(chunk.data(), n)) return ARCHIVER_ERROR_IO;
      done += n;
    }
  } else {
    const int bits = WindowBits(entry.method);
    if (bits == 0) return ARCHIVER_ERROR_DAMAGED;
    switch (
        Unpack(bits, source, entry.dataOffset, entry.packedSize, entry.originalSize, counting)) {
      case TUnpackResult::Done:
        break;
      case TUnpackResult::ReadError:
        return ARCHIVER_ERROR_IO;
      case TUnpackResult::WriteError:
        return sinkFailed ? ARCHIVER_ERROR_IO : ARCHIVER_ERROR_DAMAGED;
      case TUnpackResult::Damaged:
        return ARCHIVER_ERROR_DAMAGED;
    }
  }
  if (produced != entry.originalSize || crc != entry.crc) return ARCHIVER_ERROR_DAMAGED;
  return ARCHIVER_OK;
}

// pwrite may take fewer bytes than asked, so the loop goes on behind what was written. A result of
// 0 counts as failure, or the loop might never end.
bool TLzhWriter::WriteAt(uint64_t offset, const void* data, size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = pwrite(fd_, p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    offset += static_cast<uint64_t>(n);
    size -= static_cast<size_t>(n);
  }
  return true;
}

int TLzhWriter::CopyEntry(TByteSource& source, const TLzhEntry& entry) {
  std::vector<uint8_t> chunk(kCopyChunk);
  // Spans the header and the packed data, so nothing is decoded or rebuilt.
  const uint64_t size = entry.NextOffset() - entry.headerOffset;
  for (uint64_t done = 0; done < size;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kCopyChunk, size - done));
    if (!source.ReadAt(entry.headerOffset + done, chunk.data(), n)) return ARCHIVER_ERROR_IO;
    if (!WriteAt(offset_ + done, chunk.data(), n)) return ARCHIVER_ERROR_IO;
    done += n;
  }
  offset_ += size;
  return ARCHIVER_OK;
}

// Writes a placeholder header, packs behind it, and overwrites the header once method, sizes and
// CRC are known. Packing reads from the descriptor's current position but storing from 0, so
// inputFd has to come in at its start.
int TLzhWriter::AddFile(int inputFd, const std::string& name, int64_t unixTime) {
  struct stat st {};
  if (fstat(inputFd, &st) != 0) return ARCHIVER_ERROR_IO;
  const uint64_t headerOffset = offset_;
  std::vector<uint8_t> header = BuildHeader(name, TMethod::Lh5, 0, 0, unixTime, 0);
  if (!WriteAt(headerOffset, header.data(), header.size())) return ARCHIVER_ERROR_IO;
  const uint64_t dataOffset = headerOffset + header.size();

  const TPackInput input = [&](uint8_t* data, size_t size) -> ptrdiff_t {
    while (true) {
      const ssize_t n = read(inputFd, data, size);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  };
  uint64_t written = 0;
  const TPackOutput output = [&](const uint8_t* data, size_t size) {
    if (!WriteAt(dataOffset + written, data, size)) return false;
    written += size;
    return true;
  };
  // The file's size is the limit at which packing gives up. An empty file has limit 0 and 0 packed
  // bytes, which already counts as not smaller, so it is stored.
  TPackResult packed =
      PackLzh(WindowBits(TMethod::Lh5), input, static_cast<uint64_t>(st.st_size), output);
  if (packed.readFailed || packed.writeFailed) return ARCHIVER_ERROR_IO;
  TMethod method = TMethod::Lh5;
  if (!packed.shrunk) {
    // Stored as it stands: read again from the start.
    if (lseek(inputFd, 0, SEEK_SET) != 0) return ARCHIVER_ERROR_IO;
    method = TMethod::Stored;
    // The packing attempt may have stopped halfway, so CRC and size are counted anew; with written
    // back at 0 the raw bytes overwrite the packed ones.
    packed = TPackResult();
    written = 0;
    std::vector<uint8_t> chunk(kCopyChunk);
    while (true) {
      const ptrdiff_t n = input(chunk.data(), chunk.size());
      if (n < 0) return ARCHIVER_ERROR_IO;
      if (n == 0) break;
      packed.crc = Crc16(packed.crc, chunk.data(), static_cast<size_t>(n));
      packed.originalSize += static_cast<uint64_t>(n);
      if (!output(chunk.data(), static_cast<size_t>(n))) return ARCHIVER_ERROR_IO;
    }
    packed.packedSize = written;
  }
  // Level-2 sizes are 32 bits; a larger file cannot be described.
  if (packed.originalSize > 0xFFFFFFFFu || packed.packedSize > 0xFFFFFFFFu)
    return ARCHIVER_ERROR_IO;
  // Has to come out exactly as long as the placeholder, as the data already lies at dataOffset.
  header = BuildHeader(name, method, static_cast<uint32_t>(packed.packedSize),
                       static_cast<uint32_t>(packed.originalSize), unixTime, packed.crc);
  if (!WriteAt(headerOffset, header.data(), header.size())) return ARCHIVER_ERROR_IO;
  offset_ = dataOffset + packed.packedSize;
  return ARCHIVER_OK;
}

int TLzhWriter::Finish() {
  const uint8_t end = 0;
  if (!WriteAt(offset_, &end, 1)) return ARCHIVER_ERROR_IO;
  // A file stored after a packing attempt ends before what that attempt wrote.
  if (ftruncate(fd_, static_cast<off_t>(offset_ + 1)) != 0) return ARCHIVER_ERROR_IO;
  return ARCHIVER_OK;
}

}  // namespace tessary::lzh
