// Directory helpers on POSIX calls.
#include "config/dir_util.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "support/strings.h"

namespace tolvara {

// Returns "" when getcwd fails, which includes a working directory too long for the 4096-byte
// buffer; otherwise the result always ends in "/".
std::string CurrentDirectory() {
  std::vector<char> buf(4096);
  if (getcwd(buf.data(), buf.size()) == nullptr) return {};
  std::string dir(buf.data());
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

std::string FullPath(std::string_view value, std::string_view base_dir) {
  std::string v(value);
  // Backslashes become "/" before anything else, so "..\DATA" is split as "../DATA".
  std::replace(v.begin(), v.end(), '\\', '/');
  std::string base = base_dir.empty() ? CurrentDirectory() : std::string(base_dir);
  if (!base.empty() && base.back() != '/') base += '/';
  // Taken before resolving, because the split below drops empty parts and the trailing "/" would
  // otherwise be lost.
  bool trailing = v.empty() || v.back() == '/';
  std::string joined = (!v.empty() && v.front() == '/') ? v : base + v;

  // Resolve "." and ".." lexically, as DOS expanded a path without looking at it.
  std::vector<std::string> parts;
  std::size_t i = 0;
  // The "<=" makes the last part get read even when it is empty, and the final pass sets i past
  // the end. Example: base "/home/u/" and value "..\x" give "/home/u/../x"; the parts are home and
  // u, then ".." pops u, then x, so the result is "/home/x".
  while (i <= joined.size()) {
    std::size_t j = joined.find('/', i);
    if (j == std::string::npos) j = joined.size();
    std::string part = joined.substr(i, j - i);
    if (part == "..") {
      // A ".." at the root stays at the root, so "/../a" yields "/a".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  // With no parts left, the result is "/" alone.
  std::string out = "/";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    out += parts[k];
    if (k + 1 < parts.size()) out += '/';
  }
  if (trailing && out.back() != '/') out += '/';
  return out;
}

std::string DirectoryOf(std::string_view path) {
  std::size_t slash = path.rfind('/');
  // A bare name has no directory part. For a path ending in "/", the whole path is its directory
  // part.
  if (slash == std::string_view::npos) return {};
  return std::string(path.substr(0, slash + 1));
}

std::string BaseNameOf(std::string_view path) {
  std::size_t slash = path.rfind('/');
  // For "a/b/", the base name is empty.
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::optional<std::string> FindEntryNoCase(std::string_view path) {
  std::string p(path);
  struct stat st {};
  if (p.empty()) return std::nullopt;
  // The exact name is tried first with lstat, so a symbolic link counts as existing even when its
  // target does not.
  if (lstat(p.c_str(), &st) == 0) return p;
  std::string dir = DirectoryOf(p);
  std::string base = BaseNameOf(p);
  if (base.empty()) return std::nullopt;
  // Only the listing of the last directory is searched, so the directories above it must exist in
  // their exact case.
  DIR* d = opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::string want = UpCase(base);
  std::optional<std::string> best;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    // Every case variant is compared and the smallest by byte order is kept. The result therefore
    // does not depend on the order readdir returns names in.
    if (UpCase(name) == want && (!best || name < *best)) best = name;
  }
  closedir(d);
  if (!best) return std::nullopt;
  // The directory part is joined as given; for a bare name the result is the name alone.
  return dir + *best;
}

namespace {

bool GlobUpper(std::string_view p, std::string_view s) {
  // Iterative "*"/"?" match with one backtrack point.
  std::size_t pi = 0, si = 0, star = std::string_view::npos, mark = 0;
  while (si < s.size()) {
    // Example: with pattern "A*C" and name "ABC", "A" matches, "*" sets star to 1 and mark to 1,
    // and "C" fails against "B". The star then takes one more character and "C" matches at the
    // end.
    if (pi < p.size() && (p[pi] == '?' || p[pi] == s[si])) {
      ++pi;
      ++si;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = si;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      // Each retry makes the latest "*" swallow one more character; only that star is backtracked
      // to.
      si = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  // Any stars left at the end of the pattern match the empty rest of the name.
  return pi == p.size();
}

}  // namespace

bool DosPatternMatch(std::string_view pattern, std::string_view name) {
  std::string p = UpCase(pattern);
  std::string n = UpCase(name);
  // If the plain match fails, a pattern ending in ".*" is retried without it, but only for a
  // dotless name. Example: "README.*" against "README" stops at "." and then matches as "README".
  if (GlobUpper(p, n)) return true;
  // "NAME.*" finds "NAME" too: on DOS the empty extension matches "*".
  if (p.size() >= 2 && p.compare(p.size() - 2, 2, ".*") == 0 &&
      n.find('.') == std::string::npos)
    return GlobUpper(p.substr(0, p.size() - 2), n);
  return false;
}

std::vector<DirEntry> FindFilesNoCase(std::string_view dir, std::string_view pattern) {
  std::vector<DirEntry> out;
  std::string d(dir);
  if (d.empty()) d = "./";
  if (d.back() != '/') d += '/';
  DIR* h = opendir(d.c_str());
  if (h == nullptr) return out;
  while (dirent* e = readdir(h)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (!DosPatternMatch(pattern, name)) continue;
    DirEntry entry;
    entry.name = name;
    struct stat st {};
    // stat follows symbolic links. An entry that cannot be stat'ed is still listed, as a
    // non-directory with size 0 and time 0.
    if (stat((d + name).c_str(), &st) == 0) {
      entry.is_directory = S_ISDIR(st.st_mode);
      entry.size = static_cast<std::uint64_t>(st.st_size);
      entry.mtime = static_cast<std::int64_t>(st.st_mtime);
    }
    out.push_back(std::move(entry));
  }
  closedir(h);
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

bool EnsureDirectory(std::string_view path) {
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // The root and the empty path count as existing.
  if (p.empty() || p == "/") return true;
  struct stat st {};
  if (stat(p.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  std::size_t slash = p.rfind('/');
  // Missing parents are made first, recursively; a slash at position 0 is the root and is not
  // recursed into. Example: "/a/b/" becomes "/a/b", the call recurses on "/a/" and makes "/a",
  // then makes "/a/b".
  if (slash != std::string::npos && slash > 0 && !EnsureDirectory(p.substr(0, slash + 1)))
    return false;
  // The mode is reduced by the process umask.
  if (mkdir(p.c_str(), 0777) == 0) return true;
  // Someone else may have made it in between.
  return errno == EEXIST && stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace tolvara
