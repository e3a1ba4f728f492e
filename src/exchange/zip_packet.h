// Exchange packets as ZIP archives, packed and unpacked inside the program.
//
// Writing: each member is deflated in chunks on a small pool of threads
// (libdeflate, the level of Info-ZIP's default), the chunks joined into one deflate
// stream per member, and the archive laid out with local headers, a central
// directory and its end record: a plain ZIP file that any unzip reads.
//
// Reading: libzip, through the central directory, so the .par and .dat members are
// read as streams side by side, straight from the archive; nothing is extracted
// to disk. Deflated members are inflated by ISA-L, size and CRC checked here.
// Only members that are plain files with a name without a path are offered; the
// caller picks them by name, without regard to case.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvara {

// The deflate level of the packets written (Info-ZIP zip's default).
inline constexpr int kZipLevel = 6;

struct ZipWriteMember {
  std::string name;  // member name, without a path
  std::string path;  // the file to pack
};

struct ZipWriteOptions {
  int level = kZipLevel;
  // Worker threads for the chunks of a member; 0: the machine's cores.
  unsigned threads = 0;
  // Bytes of input per chunk; a member smaller than this is deflated in one piece.
  std::size_t chunk_bytes = 4u << 20;
};

// Writes all `n` bytes to `fd` (again after a signal); false on an error.
bool WriteAllToFd(int fd, const std::uint8_t* p, std::size_t n);

// Writes `archive` (replacing it) from the members in the given order. On failure
// `*error` names what went wrong and no archive is left behind.
bool WriteZipArchive(const std::string& archive, const std::vector<ZipWriteMember>& members,
                     const ZipWriteOptions& options, std::string* error);

// A member of an archive being read.
struct ZipMemberInfo {
  std::uint64_t index = 0;
  std::string name;
  std::uint64_t size = 0;  // uncompressed, as declared by the archive
};

class ZipMemberStream;

class ZipReader {
 public:
  ZipReader();
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  // Opens the archive and checks its directory. False with `*error` set when it
  // is no readable ZIP archive.
  bool Open(const std::string& path, std::string* error);
  void Close();
  bool is_open() const;
  const std::string& path() const { return path_; }

  // The members that may be read: plain files with a name free of "/" and "\".
  // `refused` receives the names of the others (directories, links, devices,
  // names with a path, encrypted members).
  std::vector<ZipMemberInfo> Members(std::vector<std::string>* refused = nullptr) const;
  // A member name that another member has too, without regard to case (such
  // an archive is damaged: which one is read would depend on the reader).
  std::optional<std::string> DuplicateName() const;
  // The first readable member whose name equals `name` without regard to case.
  std::optional<ZipMemberInfo> Find(std::string_view name) const;

  // A stream of one member's bytes; each stream has its own handle on the
  // archive, so two streams may be read from different threads.
  std::unique_ptr<ZipMemberStream> OpenStream(const ZipMemberInfo& member,
                                              std::string* error) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string path_;
};

// Sequential reading of a member, with a read-ahead thread so that inflating
// runs beside the code that uses the bytes. Seeking forward skips; seeking back
// starts the member again.
class ZipMemberStream {
 public:
  ~ZipMemberStream();
  ZipMemberStream(const ZipMemberStream&) = delete;
  ZipMemberStream& operator=(const ZipMemberStream&) = delete;

  // Up to `n` bytes; `*got` < n only at the end of the member. False on a read
  // error (a damaged member, a checksum that does not match, more bytes than
  // the directory declares: never more than that many are delivered).
  bool Read(std::uint8_t* dst, std::size_t n, std::size_t* got);
  // Moves to `offset`; false when the member ends before it or cannot be read.
  bool Seek(std::uint64_t offset);
  std::uint64_t position() const { return pos_; }
  const std::string& error() const { return error_; }

 private:
  friend class ZipReader;
  struct Impl;
  explicit ZipMemberStream(std::unique_ptr<Impl> impl);
  bool Restart();

  std::unique_ptr<Impl> impl_;
  std::uint64_t pos_ = 0;
  std::string error_;
};

}  // namespace tolvara
