/*
 * Reads and writes the headers of an LZH archive and supplies the CRC they use. ReadHeader checks
 * the fixed fields, hands levels 0 and 1 to ReadOldHeader and walks level 2 itself. Both paths
 * pass extended headers to ApplyExtended, which overwrites fields of the entry and collects the
 * file and folder parts of the name. ReadHeader then joins those parts and does the last bounds
 * check, so NextOffset of an accepted entry stays within the source. BuildHeader goes the other
 * way and must stay in step with the level-2 walk.
 */
#include "platform/archivers/lzh/LzhFormat.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "platform/archivers/ArchiverText.h"

namespace tessary::lzh {

namespace {

constexpr size_t kBaseSize = 26;
constexpr uint8_t kOsId = 'w';  // written on Windows, as the names' code page says

std::array<uint16_t, 256> MakeCrcTable() {
  std::array<uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t c = static_cast<uint16_t>(i);
    for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : c >> 1;
    t[i] = c;
  }
  return t;
}

uint16_t Get16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t Get32(const uint8_t* p) {
  // The top byte is widened before the shift, since a value such as 0x80 << 24 does not fit an
  // int.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t Get64(const uint8_t* p) {
  return Get32(p) | (static_cast<uint64_t>(Get32(p + 4)) << 32);
}
void Put16(std::vector<uint8_t>& v, size_t at, uint16_t x) {
  v[at] = static_cast<uint8_t>(x);
  v[at + 1] = static_cast<uint8_t>(x >> 8);
}
void Put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  for (int i = 0; i < 4; ++i) v[at + i] = static_cast<uint8_t>(x >> (8 * i));
}

TMethod ParseMethod(const std::string& id) {
  if (id == "-lh0-") return TMethod::Stored;
  if (id == "-lh5-") return TMethod::Lh5;
  if (id == "-lh6-") return TMethod::Lh6;
  if (id == "-lh7-") return TMethod::Lh7;
  if (id == "-lhd-") return TMethod::Directory;
  return TMethod::Unsupported;
}

}  // namespace

// The CRC can be computed in pieces: pass the result of one call as crc of the next, starting from
// 0. The table is built on the first call.
uint16_t Crc16(uint16_t crc, const uint8_t* data, size_t size) {
  static const std::array<uint16_t, 256> table = MakeCrcTable();
  for (size_t i = 0; i < size; ++i)
    crc = static_cast<uint16_t>((crc >> 8) ^ table[(crc ^ data[i]) & 0xFF]);
  return crc;
}

bool TMemorySource::ReadAt(uint64_t offset, void* data, size_t size) {
  // The offset is tested first, so size_ - offset cannot wrap; adding offset and size instead
  // could overflow.
  if (offset > size_ || size > size_ - offset) return false;
  std::memcpy(data, data_ + offset, size);
  return true;
}

bool TFileSource::ReadAt(uint64_t offset, void* data, size_t size) {
  if (offset > size_ || size > size_ - offset) return false;
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    // pread may deliver less than asked, so the loop goes on from where it stopped. A result of 0
    // means the file ends before size_, which counts as a failure. The descriptor's own position
    // is not moved.
    const ssize_t n = pread(fd_, p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    offset += static_cast<uint64_t>(n);
    size -= static_cast<size_t>(n);
  }
  return true;
}

namespace {

// One extended header of level 1 or 2 (its CRC header aside); false when it is malformed.
bool ApplyExtended(uint8_t type, const uint8_t* data, size_t length, TLzhEntry& entry,
                   std::string& name, std::string& folder) {
  switch (type) {
    case 0x01:
      name.assign(reinterpret_cast<const char*>(data), length);
      break;
    case 0x02:
      folder.assign(reinterpret_cast<const char*>(data), length);
      break;
    case 0x40:
      if (length >= 2) entry.attribute = Get16(data);
      break;
    case 0x42:  // 64-bit sizes
      // Both 64-bit values must be present. They replace the 32-bit sizes of the base header.
      if (length < 16) return false;
      entry.packedSize = Get64(data);
      entry.originalSize = Get64(data + 8);
      break;
    case 0x50:  // Unix mode: only plain files are extracted
      if (length >= 2) {
        // The top four bits hold the file type: 0x81A4 gives 0x8000, a plain file, while 0xA1FF
        // gives 0xA000, a link, and is marked not regular. Zero means that no type was recorded.
        const uint16_t kind = Get16(data) & 0xF000;
        if (kind != 0 && kind != 0x8000) entry.regular = false;
      }
      break;
    case 0x54:  // Unix time, in place of a level-0/1 header's DOS time
      if (length >= 4) entry.unixTime = Get32(data);
      break;
    default:
      break;
  }
  return true;
}

// Levels 0 and 1: a one-byte size and a checksum, DOS time, the name in the base header;
// level 1 follows it with extended headers counted in the packed size.
THeaderResult ReadOldHeader(TByteSource& source, uint64_t offset, const uint8_t* base,
                            TLzhEntry& entry, std::string& name, std::string& folder) {
  const uint64_t total = source.Size();
  // The size byte leaves out itself and the checksum byte, hence + 2. The least possible header is
  // 24 bytes: 22 up to the name, an empty name and the data CRC.
  const size_t headerSize = base[0] + 2u;
  const int level = base[20];
  if (headerSize < 24 || headerSize > total - offset) return THeaderResult::Damaged;
  std::vector<uint8_t> h(headerSize);
  if (!source.ReadAt(offset, h.data(), headerSize)) return THeaderResult::ReadError;
  uint8_t sum = 0;
  for (size_t i = 2; i < headerSize; ++i) sum = static_cast<uint8_t>(sum + h[i]);
  const size_t nameLength = h[21];
  // Level 1 needs three more bytes after the data CRC: the OS id and the size of the first
  // extended header. With a 5-byte name that makes 22 + 5 + 2 + 3 = 32, so base[0] must be at
  // least 30.
  if (sum != h[1] || 22 + nameLength + 2 + (level == 1 ? 3 : 0) > headerSize)
    return THeaderResult::Damaged;
  name.assign(reinterpret_cast<const char*>(&h[22]), nameLength);
  entry.crc = Get16(&h[22 + nameLength]);
  entry.unixTime = archivers::DosToUnixTime(Get16(&h[17]), Get16(&h[15]));
  entry.attribute = h[19];
  entry.dataOffset = offset + headerSize;
  if (level == 1) {
    size_t next = Get16(&h[headerSize - 2]);
    std::vector<uint8_t> ext;
    while (next != 0) {
      // Three bytes, the type and the following size, are the least an extended header can have.
      // The test also keeps ext[next - 2] in range and makes each round advance.
      if (next < 3 || next > entry.packedSize || next > total - entry.dataOffset)
        return THeaderResult::Damaged;
      ext.resize(next);
      if (!source.ReadAt(entry.dataOffset, ext.data(), next)) return THeaderResult::ReadError;
      if (ext[0] != 0x00 && !ApplyExtended(ext[0], &ext[1], next - 3, entry, name, folder))
        return THeaderResult::Damaged;
      // What the data start gains, the packed size loses: 1000 packed bytes with one 20-byte
      // extended header leave 980 bytes of data.
      entry.packedSize -= next;
      entry.dataOffset += next;
      next = Get16(&ext[next - 2]);
    }
  }
  return THeaderResult::Entry;
}

}  // namespace

THeaderResult ReadHeader(TByteSource& source, uint64_t offset, TLzhEntry& entry) {
  const uint64_t total = source.Size();
  // Without its end mark an archive may have lost whole entries at its tail: cut short.
  if (offset >= total) return THeaderResult::Damaged;
  uint8_t first = 0;
  // One byte is read alone because the end mark may be the last byte of the archive, where a whole
  // base header would not fit.
  if (!source.ReadAt(offset, &first, 1)) return THeaderResult::ReadError;
  if (first == 0) return THeaderResult::End;
  if (total - offset < kBaseSize) return THeaderResult::Damaged;
  uint8_t base[kBaseSize];
  if (!source.ReadAt(offset, base, kBaseSize)) return THeaderResult::ReadError;
  if (base[20] > 2) return THeaderResult::Damaged;

  // A reused entry must not keep values from the header before. The returns above this line leave
  // it untouched.
  entry = TLzhEntry();
  entry.headerOffset = offset;
  entry.methodId.assign(reinterpret_cast<const char*>(&base[2]), 5);
  entry.method = ParseMethod(entry.methodId);
  entry.packedSize = Get32(&base[7]);
  entry.originalSize = Get32(&base[11]);
  std::string name, folder;
  if (base[20] < 2) {
    const THeaderResult r = ReadOldHeader(source, offset, base, entry, name, folder);
    if (r != THeaderResult::Entry) return r;
  } else {
    const size_t headerSize = Get16(base);
    if (headerSize < kBaseSize || headerSize > total - offset) return THeaderResult::Damaged;
    std::vector<uint8_t> h(headerSize);
    if (!source.ReadAt(offset, h.data(), headerSize)) return THeaderResult::ReadError;
    entry.unixTime = Get32(&h[15]);
    entry.crc = Get16(&h[21]);
    // Zero stands for "no CRC header"; a real position is at least 27, because extended headers
    // start at 26.
    size_t crcAt = 0;
    size_t pos = 24;
    size_t next = Get16(&h[pos]);
    pos += 2;
    while (next != 0) {
      if (next < 3 || next > headerSize - pos) return THeaderResult::Damaged;
      if (h[pos] == 0x00) {  // common: the header's own CRC
        if (next < 5) return THeaderResult::Damaged;
        crcAt = pos + 1;
      } else if (!ApplyExtended(h[pos], &h[pos + 1], next - 3, entry, name, folder)) {
        return THeaderResult::Damaged;
      }
      const size_t following = Get16(&h[pos + next - 2]);
      pos += next;
      next = following;
    }
    if (crcAt != 0) {
      const uint16_t stored = Get16(&h[crcAt]);
      // The stored CRC was computed with its own two bytes zero, so they are cleared before the
      // sum is taken over the whole header.
      h[crcAt] = h[crcAt + 1] = 0;
      if (Crc16(0, h.data(), h.size()) != stored) return THeaderResult::Damaged;
    }
    entry.dataOffset = offset + headerSize;
  }
  // Older headers separate folders with "\" in the name itself; the reader of the name
  // treats both separators alike. 0xFF is the separator of the folder header.
  for (char& c : folder)
    if (static_cast<uint8_t>(c) == 0xFF) c = '/';
  if (!folder.empty() && folder.back() != '/') folder += '/';
  entry.name = folder + name;
  if (entry.method == TMethod::Directory || (entry.attribute & 0x10)) entry.regular = false;
  // This waits until the end because extended headers can change both the packed size and the data
  // start.
  if (entry.packedSize > total - entry.dataOffset) return THeaderResult::Damaged;
  return THeaderResult::Entry;
}

std::vector<uint8_t> BuildHeader(const std::string& name, TMethod method, uint32_t packedSize,
                                 uint32_t originalSize, int64_t unixTime, uint16_t crc) {
  // Base, common (CRC), name, attribute; then the closing zero size.
  const size_t commonSize = 5, nameSize = 3 + name.size(), attrSize = 5;
  // The total comes to 39 bytes plus the name. A 217-byte name would give 256, or 0x100, whose low
  // byte is zero, so that header becomes 257 bytes long.
  size_t headerSize = kBaseSize + commonSize + nameSize + attrSize - 2 + 2;
  // A header whose size has a zero low byte would read as the end mark: pad it.
  const bool pad = (headerSize & 0xFF) == 0;
  if (pad) ++headerSize;
  std::vector<uint8_t> h(headerSize, 0);
  Put16(h, 0, static_cast<uint16_t>(headerSize));
  std::memcpy(&h[2], MethodId(method), 5);
  Put32(h, 7, packedSize);
  Put32(h, 11, originalSize);
  // The field is an unsigned 32-bit number, so times outside its range are clamped instead of
  // wrapping.
  const int64_t t = unixTime < 0 ? 0 : unixTime > 0xFFFFFFFFLL ? 0xFFFFFFFFLL : unixTime;
  Put32(h, 15, static_cast<uint32_t>(t));
  h[19] = 0x20;
  h[20] = 2;
  Put16(h, 21, crc);
  h[23] = kOsId;
  size_t pos = 24;
  Put16(h, pos, static_cast<uint16_t>(commonSize));
  pos += 2;
  const size_t crcAt = pos + 1;
  h[pos] = 0x00;
  pos += commonSize - 2;
  Put16(h, pos, static_cast<uint16_t>(nameSize));
  pos += 2;
  h[pos] = 0x01;
  std::memcpy(&h[pos + 1], name.data(), name.size());
  pos += nameSize - 2;
  Put16(h, pos, static_cast<uint16_t>(attrSize));
  pos += 2;
  h[pos] = 0x40;
  Put16(h, pos + 1, 0x20);
  pos += attrSize - 2;
  Put16(h, pos, 0);  // no further extended header; a pad byte may follow
  // This has to be the last write: the CRC covers every other field and the pad byte, with its own
  // field still zero.
  Put16(h, crcAt, Crc16(0, h.data(), h.size()));
  return h;
}

// Each string has exactly five characters, the number BuildHeader copies.
const char* MethodId(TMethod method) {
  switch (method) {
    case TMethod::Stored:
      return "-lh0-";
    case TMethod::Lh5:
      return "-lh5-";
    case TMethod::Lh6:
      return "-lh6-";
    case TMethod::Lh7:
      return "-lh7-";
    case TMethod::Directory:
      return "-lhd-";
    default:
      return "-lh?-";
  }
}

int WindowBits(TMethod method) {
  switch (method) {
    case TMethod::Lh5:
      return 13;
    case TMethod::Lh6:
      return 15;
    case TMethod::Lh7:
      return 16;
    default:
      return 0;
  }
}

}  // namespace tessary::lzh
