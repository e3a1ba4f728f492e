/*
 * Packs files into plain ZIP archives and reads members back as streams without extracting them.
 * WriteZipArchive opens the output and WriteArchive handles each member in turn: it writes a local
 * header with placeholder CRC and sizes, lets DeflateInOrder deflate the member's chunks on worker
 * threads, appends them in order while combining their CRCs, then rewrites that header in place
 * and finally appends the central directory and end record. ZipReader keeps one libzip handle for
 * listing and finding members. OpenStream gives each ZipMemberStream its own handle and a
 * read-ahead thread that fills a bounded queue of blocks, which Read drains.
 */
#include "exchange/zip_packet.h"

#include <fcntl.h>
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "exchange/deflate_join.h"
#include "support/datetime.h"
#include "util/coding.h"

namespace tolvara {

namespace {

constexpr std::uint32_t kLocalHeaderSig = 0x04034b50;
constexpr std::uint32_t kCentralHeaderSig = 0x02014b50;
constexpr std::uint32_t kEndRecordSig = 0x06054b50;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kEndRecordSize = 22;
constexpr std::uint16_t kVersionNeeded = 20;              // deflate
constexpr std::uint16_t kVersionMadeBy = (3 << 8) | 20;   // Unix, so the mode below counts
constexpr std::uint16_t kMethodDeflate = 8;
// Unix mode 0100644 (regular file, rw-r--r--) in the high word of the external attributes, the
// same place Members reads the file type back from.
constexpr std::uint32_t kRegularFileAttributes = 0100644u << 16;
// The limit of the 32-bit ZIP size and offset fields; no ZIP64 records are written, so anything
// larger is refused.
constexpr std::uint64_t kMaxZip32 = 0xFFFFFFFFu;

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// pread takes an explicit offset, so several workers can read the same descriptor without sharing
// a file position; an end of file before `n` bytes counts as failure.
bool ReadAllAt(int fd, std::uint8_t* p, std::size_t n, std::uint64_t offset) {
  while (n > 0) {
    const ssize_t r = ::pread(fd, p, n, static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
    offset += static_cast<std::uint64_t>(r);
  }
  return true;
}

// One slice of a member's input; `last` marks the slice whose deflate output ends the member's
// stream.
struct ChunkJob {
  int fd = -1;
  std::uint64_t offset = 0;
  std::size_t length = 0;
  bool last = false;
  int level = kZipLevel;
};

// `length` is the uncompressed length, which crc32_combine needs to append this chunk's CRC to the
// ones before it.
struct ChunkResult {
  bool ok = false;
  std::vector<std::uint8_t> data;
  std::uint32_t crc = 0;
  std::size_t length = 0;
};

// A worker's compressor and input buffer, kept for all the chunks it deflates.
struct Deflater {
  // libdeflate returns null when it cannot allocate or the level is invalid; DeflateChunk then
  // fails every chunk of this Deflater.
  explicit Deflater(int level) : compressor(libdeflate_alloc_compressor(level)) {}
  ~Deflater() {
    if (compressor != nullptr) libdeflate_free_compressor(compressor);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  libdeflate_compressor* compressor;
  std::vector<std::uint8_t> in;
};

// Reads the slice, takes the CRC-32 of the uncompressed bytes, deflates them and, unless it is the
// last slice, passes the output through MakeContinuable; `ok` stays false on any failure.
ChunkResult DeflateChunk(Deflater& d, const ChunkJob& job) {
  ChunkResult r;
  r.length = job.length;
  d.in.resize(job.length);
  if (d.compressor == nullptr) return r;
  if (job.length > 0 && !ReadAllAt(job.fd, d.in.data(), job.length, job.offset)) return r;
  r.crc = libdeflate_crc32(0, d.in.data(), job.length);
  r.data.resize(libdeflate_deflate_compress_bound(d.compressor, job.length) + 8);
  const std::size_t n = libdeflate_deflate_compress(d.compressor, d.in.data(), job.length,
                                                    r.data.data(), r.data.size());
  // libdeflate returns 0 when the output does not fit the buffer.
  if (n == 0) return r;
  r.data.resize(n);
  r.ok = job.last || MakeContinuable(&r.data);
  return r;
}

// Deflates a member's chunks on `threads` workers, at most a few chunks ahead of
// the one `consume` takes next, and hands them to `consume` in their order.
// False when a chunk failed or `consume` refused one.
template <typename Consume>
bool DeflateInOrder(const std::vector<ChunkJob>& jobs, unsigned threads, int level,
                    Consume consume) {
  // One chunk or one thread: a single Deflater is reused in the caller's thread, stopping at the
  // first failure.
  if (jobs.size() == 1 || threads <= 1) {
    Deflater d(level);
    for (const ChunkJob& job : jobs) {
      ChunkResult r = DeflateChunk(d, job);
      if (!r.ok || !consume(r)) return false;
    }
    return true;
  }
  struct Slot {
    bool done = false;
    ChunkResult result;
  };
  std::vector<Slot> slots(jobs.size());
  std::mutex mu;
  std::condition_variable cv;
  std::size_t next = 0, taken = 0;
  bool stop = false;
  // A worker may claim chunk `next` only while next < taken + ahead, which bounds the chunks held
  // in memory. Example: threads 4 and taken 0 allow chunks 0 to 4; chunk 5 waits until the
  // consumer has taken chunk 0.
  const std::size_t ahead = threads + 1;
  auto work = [&] {
    Deflater d(level);
    for (;;) {
      std::size_t i = 0;
      {
        std::unique_lock<std::mutex> lock(mu);
        // Also wakes when all jobs are claimed or stop is set, so idle workers return instead of
        // waiting forever.
        cv.wait(lock, [&] { return stop || next >= jobs.size() || next < taken + ahead; });
        if (stop || next >= jobs.size()) return;
        i = next++;
      }
      ChunkResult r = DeflateChunk(d, jobs[i]);
      {
        std::lock_guard<std::mutex> lock(mu);
        slots[i].result = std::move(r);
        slots[i].done = true;
      }
      cv.notify_all();
    }
  };
  std::vector<std::thread> workers;
  // Never more workers than chunks.
  for (unsigned t = 0; t < std::min<std::size_t>(threads, jobs.size()); ++t)
    workers.emplace_back(work);
  bool ok = true;
  // Slots are taken strictly in index order, so a finished later chunk waits until every earlier
  // one has been consumed.
  for (std::size_t i = 0; i < jobs.size() && ok; ++i) {
    ChunkResult r;
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return slots[i].done; });
      r = std::move(slots[i].result);
      // Raising `taken` opens room for one more claim; the notify below wakes a worker blocked on
      // the ahead limit.
      ++taken;
    }
    cv.notify_all();
    // consume runs outside the lock, so workers keep deflating while the chunk is written.
    ok = r.ok && consume(r);
  }
  {
    // Set on success and failure alike, so workers blocked in wait return; they must be joined
    // here because they use this function's locals.
    std::lock_guard<std::mutex> lock(mu);
    stop = true;
  }
  cv.notify_all();
  for (std::thread& w : workers) w.join();
  return ok;
}

// What is known about a member once written, kept for its central directory entry.
struct WrittenMember {
  std::string name;
  std::uint32_t dos_time = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t size = 0;
  std::uint64_t header_offset = 0;
};

// Called twice per member: first with zero CRC and sizes as a placeholder, then with the final
// values to overwrite the header in place.
void EncodeLocalHeader(std::uint8_t* h, const WrittenMember& m) {
  EncodeFixed32(h + 0, kLocalHeaderSig);
  EncodeFixed16(h + 4, kVersionNeeded);
  EncodeFixed16(h + 6, 0);  // no flags: sizes and CRC stand in the header itself
  EncodeFixed16(h + 8, kMethodDeflate);
  EncodeFixed16(h + 10, static_cast<std::uint16_t>(m.dos_time & 0xFFFF));
  EncodeFixed16(h + 12, static_cast<std::uint16_t>(m.dos_time >> 16));
  EncodeFixed32(h + 14, m.crc);
  EncodeFixed32(h + 18, static_cast<std::uint32_t>(m.compressed));
  EncodeFixed32(h + 22, static_cast<std::uint32_t>(m.size));
  EncodeFixed16(h + 26, static_cast<std::uint16_t>(m.name.size()));
  EncodeFixed16(h + 28, 0);
}

// Mirrors the local header and adds the version made by, the external attributes and the offset of
// the member's local header.
void EncodeCentralHeader(std::uint8_t* h, const WrittenMember& m) {
  EncodeFixed32(h + 0, kCentralHeaderSig);
  EncodeFixed16(h + 4, kVersionMadeBy);
  EncodeFixed16(h + 6, kVersionNeeded);
  EncodeFixed16(h + 8, 0);
  EncodeFixed16(h + 10, kMethodDeflate);
  EncodeFixed16(h + 12, static_cast<std::uint16_t>(m.dos_time & 0xFFFF));
  EncodeFixed16(h + 14, static_cast<std::uint16_t>(m.dos_time >> 16));
  EncodeFixed32(h + 16, m.crc);
  EncodeFixed32(h + 20, static_cast<std::uint32_t>(m.compressed));
  EncodeFixed32(h + 24, static_cast<std::uint32_t>(m.size));
  EncodeFixed16(h + 28, static_cast<std::uint16_t>(m.name.size()));
  EncodeFixed16(h + 30, 0);  // extra field
  EncodeFixed16(h + 32, 0);  // comment
  EncodeFixed16(h + 34, 0);  // disk
  EncodeFixed16(h + 36, 0);  // internal attributes
  EncodeFixed32(h + 38, kRegularFileAttributes);
  EncodeFixed32(h + 42, static_cast<std::uint32_t>(m.header_offset));
}

// Closes the member's input descriptor on every return path of the member loop.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool WriteArchive(int out, const std::vector<ZipWriteMember>& members,
                  const ZipWriteOptions& options, std::string* error) {
  // hardware_concurrency may return 0; the clamp then yields 1. On 16 cores the result is 8.
  unsigned threads = options.threads != 0 ? options.threads : std::thread::hardware_concurrency();
  threads = std::clamp(threads, 1u, 8u);
  // Chunks are at least 64 KiB: a chunk_bytes of 1000 becomes 65536.
  const std::size_t chunk = std::max<std::size_t>(options.chunk_bytes, 64 * 1024);

  std::vector<WrittenMember> written;
  std::uint64_t offset = 0;
  for (const ZipWriteMember& member : members) {
    // The name length must fit the 16-bit name length field.
    if (member.name.empty() || member.name.size() > 0xFFFF) {
      *error = member.name + ": unzulässiger Name";
      return false;
    }
    const int in = ::open(member.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
      *error = Errno(member.path);
      return false;
    }
    FdCloser closer(in);
    struct stat st {};
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
      *error = member.path + ": kein normales File";
      return false;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > kMaxZip32) {
      *error = member.path + ": zu groß";
      return false;
    }
    WrittenMember m;
    m.name = member.name;
    m.size = size;
    m.header_offset = offset;
    // The DOS value packs the time in its low 16 bits and the date in its high 16 bits, as the
    // header encoders split it.
    if (!FileDosDateTime(member.path, &m.dos_time)) m.dos_time = 0x00210000;  // 01.01.1980

    // The header goes out first, so the compressed data can follow at once without knowing its
    // size.
    std::vector<std::uint8_t> header(kLocalHeaderSize);
    EncodeLocalHeader(header.data(), m);
    header.insert(header.end(), m.name.begin(), m.name.end());
    if (!WriteAllToFd(out, header.data(), header.size())) {
      *error = Errno("write");
      return false;
    }

    // The chunks are deflated by up to `threads` workers at a time and written
    // in their order as they come back.
    std::vector<ChunkJob> jobs;
    // Always at least one job: an empty file gives one job of length 0 marked last. Example: 10
    // MiB with 4 MiB chunks gives jobs of 4, 4 and 2 MiB, the third marked last.
    for (std::uint64_t at = 0;;) {
      ChunkJob job;
      job.fd = in;
      job.offset = at;
      job.length = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, size - at));
      job.level = options.level;
      at += job.length;
      job.last = at >= size;
      jobs.push_back(job);
      if (job.last) break;
    }
    bool first = true;
    std::string write_error;
    const bool deflated = DeflateInOrder(jobs, threads, options.level, [&](const ChunkResult& r) {
      // The member CRC is the first chunk's CRC, extended by each later chunk through
      // crc32_combine with that chunk's uncompressed length.
      m.crc = first ? r.crc
                    : static_cast<std::uint32_t>(
                          crc32_combine(m.crc, r.crc, static_cast<z_off_t>(r.length)));
      first = false;
      m.compressed += r.data.size();
      if (WriteAllToFd(out, r.data.data(), r.data.size())) return true;
      write_error = Errno("write");
      return false;
    });
    // A write failure is reported as such; any other failure is a deflate failure.
    if (!deflated) {
      *error = !write_error.empty() ? write_error : member.path + ": Packen fehlgeschlagen";
      return false;
    }
    // Checked after the data is written, because the compressed size is only known now;
    // WriteZipArchive removes the partial file.
    if (m.compressed > kMaxZip32) {
      *error = member.path + ": zu groß";
      return false;
    }
    EncodeLocalHeader(header.data(), m);
    // pwrite leaves the file position at the end of the data, so the next member and the directory
    // still append after it.
    if (::pwrite(out, header.data(), kLocalHeaderSize, static_cast<off_t>(m.header_offset)) !=
        static_cast<ssize_t>(kLocalHeaderSize)) {
      *error = Errno("write");
      return false;
    }
    // Start of the next local header: 30 bytes plus the name, plus the compressed data.
    offset += header.size() + m.compressed;
    written.push_back(m);
  }

  // Built in memory and written with one call, one entry per member in write order.
  std::vector<std::uint8_t> directory;
  for (const WrittenMember& m : written) {
    const std::size_t at = directory.size();
    directory.resize(at + kCentralHeaderSize);
    EncodeCentralHeader(directory.data() + at, m);
    directory.insert(directory.end(), m.name.begin(), m.name.end());
  }
  // `at` is the central directory's size; `offset`, where it starts, is the end of the last
  // member's data.
  const std::size_t at = directory.size();
  directory.resize(at + kEndRecordSize);
  std::uint8_t* e = directory.data() + at;
  EncodeFixed32(e + 0, kEndRecordSig);
  EncodeFixed16(e + 4, 0);
  EncodeFixed16(e + 6, 0);
  EncodeFixed16(e + 8, static_cast<std::uint16_t>(written.size()));
  EncodeFixed16(e + 10, static_cast<std::uint16_t>(written.size()));
  EncodeFixed32(e + 12, static_cast<std::uint32_t>(at));
  EncodeFixed32(e + 16, static_cast<std::uint32_t>(offset));
  EncodeFixed16(e + 20, 0);
  // A record with overflowing fields has already been encoded but is never written.
  if (offset > kMaxZip32 || written.size() > 0xFFFF) {
    *error = "Archiv zu groß";
    return false;
  }
  if (!WriteAllToFd(out, directory.data(), directory.size())) {
    *error = Errno("write");
    return false;
  }
  return true;
}

// The text libzip gives for an error code.
std::string LibzipError(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  std::string text = zip_error_strerror(&e);
  zip_error_fini(&e);
  return text;
}

}  // namespace

// Loops over short writes; EINTR is retried, any other error fails.
bool WriteAllToFd(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// O_TRUNC replaces an existing archive. A close error counts only if writing succeeded, so the
// first error is the one kept; on any failure the file is unlinked.
bool WriteZipArchive(const std::string& archive, const std::vector<ZipWriteMember>& members,
                     const ZipWriteOptions& options, std::string* error) {
  const int out = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    *error = Errno(archive);
    return false;
  }
  bool ok = WriteArchive(out, members, options, error);
  if (::close(out) != 0 && ok) {
    *error = Errno(archive);
    ok = false;
  }
  if (!ok) ::unlink(archive.c_str());
  return ok;
}

// ---------------------------------------------------------------- reading

struct ZipReader::Impl {
  // zip_discard closes the archive without writing changes back.
  zip_t* za = nullptr;
  ~Impl() {
    if (za != nullptr) zip_discard(za);
  }
};

ZipReader::ZipReader() : impl_(std::make_unique<Impl>()) {}
ZipReader::~ZipReader() = default;

bool ZipReader::Open(const std::string& path, std::string* error) {
  // The old Impl is replaced first, so a previously open archive is dropped even when this open
  // fails, and is_open then reports false.
  impl_ = std::make_unique<Impl>();
  path_ = path;
  int code = 0;
  impl_->za = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (impl_->za == nullptr) {
    *error = LibzipError(code);
    return false;
  }
  return true;
}

void ZipReader::Close() {
  impl_ = std::make_unique<Impl>();
  path_.clear();
}

bool ZipReader::is_open() const { return impl_->za != nullptr; }

std::vector<ZipMemberInfo> ZipReader::Members(std::vector<std::string>* refused) const {
  std::vector<ZipMemberInfo> out;
  if (impl_->za == nullptr) return out;
  const zip_int64_t n = zip_get_num_entries(impl_->za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    // Raw names are the bytes as stored, without conversion from the archive's encoding.
    const char* raw = zip_get_name(impl_->za, index, ZIP_FL_ENC_RAW);
    if (raw == nullptr) continue;
    const std::string name = raw;
    zip_stat_t st;
    zip_stat_init(&st);
    // Refused unless libzip can stat the member and the name is non-empty and has no "/" or "\".
    bool ok = zip_stat_index(impl_->za, index, ZIP_FL_ENC_RAW, &st) == 0 && !name.empty() &&
              name.find_first_of("/\\") == std::string::npos;
    if (ok && (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
      ok = false;
    if (ok && (st.valid & ZIP_STAT_COMP_METHOD) &&
        !zip_compression_method_supported(st.comp_method, 0))
      ok = false;
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    // When the attributes cannot be read, the member is kept.
    if (ok && zip_file_get_external_attributes(impl_->za, index, 0, &opsys, &attributes) == 0) {
      if (opsys == ZIP_OPSYS_UNIX) {
        // The Unix mode in the high word: only a plain file (or no type) is taken.
        const std::uint32_t type = (attributes >> 16) & S_IFMT;
        if (type != 0 && type != S_IFREG) ok = false;
      } else if ((attributes & 0x10) != 0) {  // the DOS directory attribute
        ok = false;
      }
    }
    if (!ok) {
      if (refused != nullptr) refused->push_back(name);
      continue;
    }
    ZipMemberInfo m;
    m.index = index;
    m.name = name;
    // 0 when the archive gives no size.
    m.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    out.push_back(m);
  }
  return out;
}

// Looks at every name, including members Members refuses, folding each byte with tolower before
// comparing.
std::optional<std::string> ZipReader::DuplicateName() const {
  if (impl_->za == nullptr) return std::nullopt;
  // Two members whose names differ at most in case would be read as one by the
  // import and as the other by an unzip program.
  std::vector<std::string> names;
  const zip_int64_t n = zip_get_num_entries(impl_->za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* raw = zip_get_name(impl_->za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (raw != nullptr) names.push_back(raw);
  }
  std::vector<std::string> folded = names;
  for (std::string& f : folded)
    for (char& c : f) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::vector<std::size_t> order(names.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // The stable sort keeps archive order among equal folded names. Example: "A.PAR" at index 0 and
  // "a.par" at index 3 sort together and "a.par" is returned.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return folded[a] < folded[b]; });
  // The later of the two is named.
  for (std::size_t i = 1; i < order.size(); ++i)
    if (folded[order[i]] == folded[order[i - 1]]) return names[order[i]];
  return std::nullopt;
}

// Only readable members are matched; the first in archive order wins.
std::optional<ZipMemberInfo> ZipReader::Find(std::string_view name) const {
  for (ZipMemberInfo& m : Members()) {
    if (m.name.size() == name.size() &&
        std::equal(m.name.begin(), m.name.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        }))
      return m;
  }
  return std::nullopt;
}

struct ZipMemberStream::Impl {
  // At most kQueued full blocks wait in the queue (2 MiB), besides the consumer's current block
  // and the one the reader is filling.
  static constexpr std::size_t kBlock = 256 * 1024;
  static constexpr std::size_t kQueued = 8;

  std::string archive;
  zip_uint64_t index = 0;
  zip_t* za = nullptr;
  zip_file_t* zf = nullptr;
  // A deflated member is read raw and inflated here (ISA-L, several times
  // faster than libzip's zlib); size and CRC are then checked against the
  // directory here too. Other members go through libzip as they are.
  bool raw = false;
  bool sized = false;  // the directory gives the size: no byte is read past it
  std::uint64_t want_size = 0;
  std::uint32_t want_crc = 0;

  std::thread reader;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::vector<std::uint8_t>> queue;
  // Blocks the consumer is done with, for the next ones: fresh ones would cost
  // the kernel a page fault for every 4 KB of them and a zero fill.
  std::vector<std::vector<std::uint8_t>> spare;
  bool eof = false;
  bool failed = false;
  bool stop = false;
  std::string error;

  std::vector<std::uint8_t> current;
  std::size_t current_pos = 0;

  ~Impl() { Close(); }

  // Each stream opens the archive itself. A member is read raw only when its stat gives method,
  // encryption, size and CRC and it is deflated without encryption; libzip then hands over the
  // compressed bytes (ZIP_FL_COMPRESSED).
  bool Open(std::string* err) {
    int code = 0;
    za = zip_open(archive.c_str(), ZIP_RDONLY, &code);
    if (za == nullptr) {
      *err = LibzipError(code);
      return false;
    }
    zip_stat_t st;
    zip_stat_init(&st);
    constexpr zip_uint64_t kNeeded =
        ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD | ZIP_STAT_SIZE | ZIP_STAT_CRC;
    raw = zip_stat_index(za, index, 0, &st) == 0 && (st.valid & kNeeded) == kNeeded &&
          st.comp_method == ZIP_CM_DEFLATE && st.encryption_method == ZIP_EM_NONE;
    sized = (st.valid & ZIP_STAT_SIZE) != 0;
    want_size = sized ? st.size : 0;
    want_crc = raw ? st.crc : 0;
    zf = zip_fopen_index(za, index, raw ? ZIP_FL_COMPRESSED : 0);
    if (zf == nullptr) {
      *err = zip_strerror(za);
      return false;
    }
    // Resets the shared state, so Restart can reuse this Impl after Close.
    eof = failed = stop = false;
    queue.clear();
    spare.clear();
    current.clear();
    current_pos = 0;
    return true;
  }

  // The read-ahead starts with the first read: a member of which nothing is
  // read (the texts of a packet whose messages are all here already) is not
  // inflated at all.
  void StartReader() {
    if (!reader.joinable() && zf != nullptr) reader = std::thread([this] { Run(); });
  }

  // The reader is stopped and joined before the file it reads is closed; a reader waiting in Push
  // wakes on `stop`, one inside zip_fread ends that read first. After the join, StartReader can
  // start a new thread.
  void Close() {
    if (reader.joinable()) {
      {
        std::lock_guard<std::mutex> lock(mu);
        stop = true;
      }
      cv.notify_all();
      reader.join();
    }
    if (zf != nullptr) zip_fclose(zf);
    zf = nullptr;
    if (za != nullptr) zip_discard(za);
    za = nullptr;
  }

  // A block of kBlock bytes to fill, a spare one if there is one.
  std::vector<std::uint8_t> TakeBlock() {
    std::vector<std::uint8_t> block;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!spare.empty()) {
        block = std::move(spare.back());
        spare.pop_back();
      }
    }
    block.resize(kBlock);
    return block;
  }

  // Hands a block to the consumer, waiting while the queue is full; false when
  // the stream is being closed.
  bool Push(std::vector<std::uint8_t> block) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [this] { return stop || queue.size() < kQueued; });
    if (stop) return false;
    queue.push_back(std::move(block));
    lock.unlock();
    cv.notify_all();
    return true;
  }

  // An empty text marks the normal end, any other text a failure; either wakes the consumer.
  void Finish(const std::string& failure) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (failure.empty()) {
        eof = true;
      } else {
        failed = true;
        error = failure;
      }
    }
    cv.notify_all();
  }

  // The read-ahead: inflates blocks while the consumer works on earlier ones.
  void Run() {
    if (raw) {
      Finish(InflateRaw());
      return;
    }
    std::uint64_t total = 0;
    for (;;) {
      std::vector<std::uint8_t> block = TakeBlock();
      const zip_int64_t n = zip_fread(zf, block.data(), block.size());
      if (n < 0) return Finish(zip_file_strerror(zf));
      if (n == 0) return Finish({});
      total += static_cast<std::uint64_t>(n);
      // More bytes than the directory declares stops the read with an error.
      if (sized && total > want_size) return Finish(LibzipError(ZIP_ER_INCONS));
      block.resize(static_cast<std::size_t>(n));
      if (!Push(std::move(block))) return;
    }
  }

  // Inflates the raw member into blocks for the consumer; the failure text, or
  // empty when the whole member was read and matches its size and CRC.
  std::string InflateRaw() {
    auto state = std::make_unique<inflate_state>();
    isal_inflate_init(state.get());
    state->crc_flag = ISAL_GZIP_NO_HDR;  // the CRC-32 of the output, as ZIP keeps it
    std::vector<std::uint8_t> in(kBlock);
    bool in_end = false;
    std::uint64_t total = 0;  // the library's own count stops at 4 GB
    for (;;) {
      std::vector<std::uint8_t> block = TakeBlock();
      state->next_out = block.data();
      state->avail_out = static_cast<std::uint32_t>(block.size());
      bool finished = false;
      // Fills one whole output block unless the deflate stream ends first.
      while (state->avail_out > 0) {
        if (state->avail_in == 0 && !in_end) {
          const zip_int64_t n = zip_fread(zf, in.data(), in.size());
          if (n < 0) return zip_file_strerror(zf);
          in_end = n == 0;
          state->next_in = in.data();
          state->avail_in = static_cast<std::uint32_t>(n);
        }
        const std::uint32_t out_before = state->avail_out;
        if (isal_inflate(state.get()) < 0) return LibzipError(ZIP_ER_COMPRESSED_DATA);
        if (state->block_state == ISAL_BLOCK_FINISH) {
          finished = true;
          break;
        }
        // All the input taken and nothing more to come: the data is cut short.
        if (in_end && state->avail_in == 0 && state->avail_out == out_before)
          return LibzipError(ZIP_ER_COMPRESSED_DATA);
      }
      // Shrinks the block to the bytes actually produced.
      block.resize(block.size() - state->avail_out);
      total += block.size();
      // A member that inflates past its declared size is damaged: it is not
      // inflated any further, however much more it would give.
      if (total > want_size) return LibzipError(ZIP_ER_INCONS);
      // An empty block is not queued; a refused Push means the stream is closing, and returning
      // empty then only marks the end.
      if (!block.empty() && !Push(std::move(block))) return {};
      if (finished) break;
    }
    // After the end of the stream, the byte count and the CRC must both match the directory.
    if (total != want_size || state->crc != want_crc) return LibzipError(ZIP_ER_CRC);
    return {};
  }

  // The next block into `current`; false at the end or on an error.
  bool NextBlock() {
    StartReader();
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [this] { return !queue.empty() || eof || failed; });
    if (queue.empty()) return false;
    if (current.capacity() == kBlock) spare.push_back(std::move(current));
    current = std::move(queue.front());
    queue.pop_front();
    current_pos = 0;
    lock.unlock();
    cv.notify_all();
    return true;
  }
};

std::unique_ptr<ZipMemberStream> ZipReader::OpenStream(const ZipMemberInfo& member,
                                                       std::string* error) const {
  auto impl = std::make_unique<ZipMemberStream::Impl>();
  impl->archive = path_;
  impl->index = member.index;
  if (!impl->Open(error)) return nullptr;
  return std::unique_ptr<ZipMemberStream>(new ZipMemberStream(std::move(impl)));
}

ZipMemberStream::ZipMemberStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipMemberStream::~ZipMemberStream() = default;

// A null `dst` skips bytes without copying. At the end it returns true with *got < n; false only
// when the reader failed.
bool ZipMemberStream::Read(std::uint8_t* dst, std::size_t n, std::size_t* got) {
  *got = 0;
  while (n > 0) {
    if (impl_->current_pos == impl_->current.size()) {
      if (!impl_->NextBlock()) {
        std::lock_guard<std::mutex> lock(impl_->mu);
        if (impl_->failed) {
          error_ = impl_->error;
          return false;
        }
        return true;
      }
    }
    const std::size_t take = std::min(n, impl_->current.size() - impl_->current_pos);
    if (dst != nullptr) std::memcpy(dst, impl_->current.data() + impl_->current_pos, take);
    impl_->current_pos += take;
    pos_ += take;
    *got += take;
    if (dst != nullptr) dst += take;
    n -= take;
  }
  return true;
}

// Reopens the member from its start with a fresh reader thread.
bool ZipMemberStream::Restart() {
  impl_->Close();
  pos_ = 0;
  return impl_->Open(&error_);
}

// Seeking back restarts and reads forward from 0; seeking forward reads and discards, at most 1
// GiB per Read. A Read that yields nothing means the member ends before `offset`.
bool ZipMemberStream::Seek(std::uint64_t offset) {
  if (offset < pos_ && !Restart()) return false;
  while (pos_ < offset) {
    std::size_t got = 0;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(offset - pos_, 1u << 30));
    if (!Read(nullptr, want, &got)) return false;
    if (got == 0) return false;
  }
  return true;
}

}  // namespace tolvara
