// Creating an empty box, appending users and groups, loading the group list.
#include "msgbase/box_files.h"

#include <cerrno>

#include "config/dir_util.h"
#include "config/file_io.h"
#include "msgbase/base_file.h"
#include "msgbase/message_base.h"
#include "msgbase/records.h"

namespace tolvara {

namespace {

int MakeDirs(const std::string& dir) {
  if (EnsureDirectory(dir)) return 0;
  // When EnsureDirectory fails without setting errno, ENOTDIR is reported, so a failure never maps
  // to 0.
  const int err = errno;
  return DosCodeOfErrno(err != 0 ? err : ENOTDIR, dir);
}

// Appends one fixed-size record under an exclusive lock; the record number is
// taken from the size, so a torn tail of an earlier crash is overwritten.
int AppendRecord(const std::string& path, std::size_t size, std::vector<std::uint8_t> rec,
                 int* number, std::size_t number_offset, int max_number) {
  // Open in kReadWrite holds the exclusive lock for the whole of f's life, so the size read and
  // the append are not interleaved with another writer.
  BaseFile f;
  if (int rc = f.Open(path, BaseFile::Mode::kReadWrite)) return rc;
  std::uint64_t bytes = 0;
  if (int rc = f.Size(&bytes)) return rc;
  // With 30-byte records and 100 bytes on file (three records and 10 torn bytes): n = 100/30 + 1 =
  // 4, written at 90 over the torn bytes.
  const std::uint64_t n = bytes / size + 1;
  // Past max_number nothing is written and *number is left as it was.
  if (n > static_cast<std::uint64_t>(max_number)) return 201;
  *number = static_cast<int>(n);
  // Offset 0 means the record carries no number field; otherwise n is stored there as 16 bits, low
  // byte first.
  if (number_offset != 0) {
    rec[number_offset] = static_cast<std::uint8_t>(n);
    rec[number_offset + 1] = static_cast<std::uint8_t>(n >> 8);
  }
  return f.WriteAt((n - 1) * size, rec.data(), rec.size());
}

}  // namespace

BoxDirs BoxDirs::InDirectory(std::string dir) {
  // An empty dir stays empty, so all files land relative to the current directory and net becomes
  // "NET/".
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return BoxDirs{dir, dir, dir, dir, dir + "NET/"};
}

int CreateEmptyBox(const BoxDirs& dirs, std::vector<std::string>* created, std::string* failed) {
  // All directories are made before any file; the first failure stops and is named in *failed.
  for (const std::string* d : {&dirs.vusk, &dirs.pers, &dirs.allg, &dirs.user, &dirs.net}) {
    if (int rc = MakeDirs(*d)) {
      *failed = *d;
      return rc;
    }
  }
  struct Want {
    std::string path;
    std::size_t zero_bytes;
  };
  const std::vector<Want> files = {
      {dirs.pers + AreaFileName(kAreaPers, "PAR"), 0}, {dirs.pers + AreaFileName(kAreaPers, "DAT"), 0},
      {dirs.allg + AreaFileName(kAreaAllg, "PAR"), 0}, {dirs.allg + AreaFileName(kAreaAllg, "DAT"), 0},
      {dirs.user + kUserFileName, 0}, {dirs.vusk + kGroupFileName, 0},
      {dirs.vusk + kVuskVarFileName, VuskVar::kSize}};
  for (const Want& w : files) {
    // Existing files are kept whatever their size or content.
    if (FileExistsNoCase(w.path)) continue;
    const std::vector<std::uint8_t> zeros(w.zero_bytes, 0);
    if (int rc = WriteWholeFile(w.path, zeros.data(), zeros.size())) {
      *failed = w.path;
      return rc;
    }
    // On failure *created still lists the files made before it.
    created->push_back(w.path);
  }
  return 0;
}

int AppendUser(const std::string& user_path, std::string_view surname,
               std::string_view first_name, char status, int* number) {
  UserRecord u;
  u.status = status;
  u.surname = std::string(surname);
  u.first_name = std::string(first_name);
  std::vector<std::uint8_t> rec(UserRecord::kSize);
  u.EncodeTo(rec.data());
  // 32767 is the largest number that fits a signed 16-bit field.
  return AppendRecord(user_path + kUserFileName, UserRecord::kSize, std::move(rec), number,
                      UserRecord::kOffNumber, 32767);
}

int AppendGroup(const std::string& vusk_path, std::string_view name, std::int16_t owner,
                int* number) {
  GroupRecord g;
  g.name = std::string(name);
  g.owner = owner;
  const auto bytes = g.Encode();
  return AppendRecord(vusk_path + kGroupFileName, GroupRecord::kSize,
                      std::vector<std::uint8_t>(bytes.begin(), bytes.end()), number, 0,
                      GroupList::kMaxGroup);
}

bool LoadGroupFile(const std::string& vusk_path, GroupList* groups,
                   const GroupList::LineSink& log) {
  std::string data;
  if (ReadWholeFile(vusk_path + kGroupFileName, &data) != 0) {
    // Called with null so that GroupList itself sets what a missing file means.
    groups->LoadFromBytes(nullptr, log);
    return false;
  }
  const std::vector<std::uint8_t> bytes(data.begin(), data.end());
  groups->LoadFromBytes(&bytes, log);
  return true;
}

}  // namespace tolvara
