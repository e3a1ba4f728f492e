// Loading NET-ALL.DAT and the lookups on the box table; BOX-GRP.DAT records.
#include "netdef/net_definition.h"

#include <algorithm>
#include <new>

#include "config/file_io.h"
#include "util/fatal.h"
#include "util/fatal_handler.h"

namespace tolvara {

namespace {
constexpr const char* kNetAllName = "NET-ALL.DAT";
constexpr const char* kBoxGrpName = "BOX-GRP.DAT";
// OwnLevel is capped here; for example, an own-box Level of 7 gives 5.
constexpr std::uint8_t kMaxOwnLevel = 5;
}  // namespace

NetDefinition::NetDefinition(LineSink log, IoErrors* io)
    : log_(std::move(log)),
      own_io_(io ? nullptr : std::make_unique<IoErrors>()),
      io_(io ? io : own_io_.get()) {}
// Defined here so that the unique_ptr members are destroyed where IoErrors is a complete type.
NetDefinition::~NetDefinition() = default;

// The paths are used as prefixes: file names are appended directly, so the program directory must
// end with its separator.
void NetDefinition::SetPaths(const std::string& tolvara_path, const std::string& box_conf_path,
                             const std::string& net_io_path) {
  tolvara_path_ = tolvara_path;
  box_conf_path_ = box_conf_path;
  net_io_path_ = net_io_path;
}

void NetDefinition::IOFailed() const {
  log_(io_->ReportText());
  // Code 0 is replaced by kIoFileNotOpen so the fatal end always carries a non-zero code.
  RaiseError(io_->code() != 0 ? io_->code() : kIoFileNotOpen);
}

bool NetDefinition::Load() {
  File f(*io_);
  if (!f.OpenChecked(tolvara_path_ + kNetAllName, File::Access::kRead)) IOFailed();
  std::uint64_t size = 0;
  // At most kFileSize bytes are read. Resizing to `got` lets LoadImage see a short file, and the
  // real size is passed on so an overlong one is warned about. For example, a 91100-byte file
  // gives "91100 Bytes statt 91069".
  std::vector<std::uint8_t> image(net_all::kFileSize);
  std::size_t got = 0;
  if (!f.Size(&size) || !f.Read(image.data(), image.size(), &got) || !f.Close()) IOFailed();
  image.resize(got);
  return LoadImage(image, static_cast<std::size_t>(size), f.path());
}

bool NetDefinition::LoadImage(std::span<const std::uint8_t> image, std::size_t file_size,
                              const std::string& file_name) {
  // The reset happens first, so after the memory failure below loaded() is false and OwnLevel() is
  // 0.
  net_.reset();
  own_level_ = 0;
  // A short file ends the run as a read past its end (100), with a line that says
  // what is wrong with it rather than a bare I/O error.
  if (image.size() < net_all::kFileSize) {
    log_(std::string(kNetAllName) + ": " + std::to_string(image.size()) + " Bytes, erwartet " +
         std::to_string(net_all::kFileSize));
    RaiseError(kIoReadPastEnd);
  }
  std::unique_ptr<NetAllFile> f;
  // The memory failure is the only path that returns false; the others raise errors.
  try {
    f = std::make_unique<NetAllFile>();
  } catch (const std::bad_alloc&) {
    return false;
  }
  // The result is ignored because the size was already checked above.
  DecodeNetAll(image, f.get());
  if (file_size > net_all::kFileSize)
    log_(file_name + ": " + std::to_string(file_size) + " Bytes statt " +
         std::to_string(net_all::kFileSize) + ", der Rest wird ignoriert\a");
  const std::vector<RangeProblem> problems = CheckNetAllRanges(*f);
  if (!problems.empty()) {
    for (const RangeProblem& p : problems)
      log_(file_name + ": " + p.field + " = " + std::to_string(p.value) + " nicht in " +
           std::to_string(p.low) + ".." + std::to_string(p.high) + "\a");
    const RangeProblem& first = problems.front();
    // Every problem is logged with a bell, and the fatal error uses the first one.
    RaiseRangeError(first.value, first.low, first.high);
  }
  // own_box was checked against 0..box_count, and box_count is at most 255, so box() stays inside
  // the array.
  if (f->own_box != 0) own_level_ = std::min(f->box(f->own_box).level, kMaxOwnLevel);
  // The table is only published after the range checks, so loaded() means a checked table.
  net_ = std::move(f);
  return true;
}

const NetAllFile& NetDefinition::Net() const {
  if (!net_) RaiseError(kNoBoxTableError);
  return *net_;
}

const NetAllFile& NetDefinition::file() const { return Net(); }

// Unlike Net(), these return 0 before Load, so loops over 1..BoxCount() run zero times instead of
// failing.
std::uint8_t NetDefinition::BoxCount() const { return net_ ? net_->box_count : 0; }
std::uint8_t NetDefinition::OwnBox() const { return net_ ? net_->own_box : 0; }
std::uint8_t NetDefinition::LinkCount() const { return net_ ? net_->link_count : 0; }

std::uint8_t NetDefinition::LinkBox(int link) const {
  // The range is 0..12, not 0..LinkCount; an index above LinkCount returns whatever the file's
  // list holds.
  return Net().link_box[static_cast<std::size_t>(CheckedRange<int>(link, 0, kMaxLinks))];
}

const BoxRecord& NetDefinition::BoxTable(int box) const {
  const NetAllFile& f = Net();
  return f.box(CheckedRange<int>(box, 1, kMaxBoxes));
}

const NetGroupEntry& NetDefinition::NetGroupTable(int g) const {
  return Net().groups[static_cast<std::size_t>(CheckedRange<int>(g, 0, kNetGroupCount - 1))];
}

std::uint16_t NetDefinition::NetGroupOfLocal(int local) const {
  // This test comes before Net(), so an out-of-range group gives 511 even before Load.
  if (local < 0 || local >= kLocalGroupCount) return kNoGroup;
  return Net().group_of_local[static_cast<std::size_t>(local)];
}

const AddressEntry& NetDefinition::AddressTable(int n) const {
  return Net().address(CheckedRange<int>(n, 1, kAddressCount));
}

std::string NetDefinition::BoxName(int box) const {
  // Net() runs before the box 0 test, so "#0" also needs a loaded table.
  const NetAllFile& f = Net();
  if (box == 0) return "#0";
  return f.box(CheckedRange<int>(box, 1, kMaxBoxes)).name;
}

std::string NetDefinition::BoxConfName(int box) const { return box_conf_path_ + BoxName(box); }

std::uint8_t NetDefinition::FindBox(std::string_view name) const {
  const NetAllFile& f = Net();
  // Unused box numbers have empty names, so without this test an empty name would match the first
  // unused box. Among duplicate names the lowest box number wins.
  if (name.empty()) return 0;
  for (int b = 1; b <= f.box_count; ++b)
    if (f.box(b).name == name) return static_cast<std::uint8_t>(b);
  return 0;
}

// Names come in box-number order, not in the order the set was built; set members outside
// 1..box_count are left out.
std::string NetDefinition::BoxListText(const BoxSet& set) const {
  const NetAllFile& f = Net();
  std::string out;
  for (int b = 1; b <= f.box_count; ++b) {
    if (!set.Contains(static_cast<std::uint8_t>(b))) continue;
    if (!out.empty()) out += ", ";
    out += f.box(b).name;
  }
  return out;
}

BoxGrpBytes NetDefinition::BoxGrpRead(int box) const {
  const int b = CheckedRange<int>(box, 1, box_grp::kRecordCount);
  BoxGrpBytes r;
  File f(*io_);
  // Because of short-circuit evaluation, the steps after the first failure are skipped, and
  // IOFailed reports the recorded error. A short record read fails ReadExact.
  if (!f.OpenChecked(tolvara_path_ + kBoxGrpName, File::Access::kRead) ||
      !f.Seek(static_cast<std::uint64_t>(b - 1) * box_grp::kRecordSize) ||
      !f.ReadExact(r.data(), r.size()) || !f.Close())
    IOFailed();
  return r;
}

void NetDefinition::BoxGrpWrite(int box, const BoxGrpBytes& record) const {
  const int b = CheckedRange<int>(box, 1, box_grp::kRecordCount);
  const std::string path = tolvara_path_ + kBoxGrpName;
  File f(*io_);
  if (!f.OpenChecked(path, File::Access::kReadWrite)) {
    // Only a missing file leads to creation; any other open error is fatal. Clear drops the
    // not-found state so that a later failure reports its own error.
    if (io_->code() != kIoFileNotFound) IOFailed();
    io_->Clear();
    log_("BoxGrpFile fehlt - wird neu [leer] angelegt");
    const std::vector<std::uint8_t> empty(box_grp::kFileSize, 0);
    if (!f.Create(path) || !f.Write(empty.data(), empty.size())) IOFailed();
  }
  if (!f.Seek(static_cast<std::uint64_t>(b - 1) * box_grp::kRecordSize) ||
      !f.Write(record.data(), record.size()) || !f.Close())
    IOFailed();
}

}  // namespace tolvara
