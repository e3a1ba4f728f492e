// The files of entries waiting for room in a full message area.
#include "exchange/waiting_entries.h"

#include <unistd.h>

#include <cstdio>

#include "config/dir_util.h"
#include "msgbase/base_file.h"
#include "platform/fault_point.h"
#include "util/fatal.h"

namespace tolvara {

namespace {

[[noreturn]] void Fail(IoErrors& io, int code, const std::string& path) {
  io.RecordCode(code, path);
  io.Report();
  RaiseError(code);
}

}  // namespace

void WaitingEntries::Add(const std::string& packet_base, NetParRecord record,
                         std::string_view text) {
  if (open_base_ != packet_base) {
    Close();
    // Texts left without records (a run stopped as the records went) are
    // dropped: offsets always count from the start of the text file.
    const bool records_there = FindEntryNoCase(ParName(packet_base)).has_value();
    io_.CheckIO(records_there ? dat_.OpenAppend(DatName(packet_base))
                              : dat_.Create(DatName(packet_base)));
    io_.CheckIO(dat_.Size(&dat_size_) && par_.OpenAppend(ParName(packet_base)));
    open_base_ = packet_base;
  }
  record.text_offset = static_cast<std::uint32_t>(dat_size_);
  record.text_length = static_cast<std::uint16_t>(text.size());
  io_.CheckIO(dat_.WriteAt(dat_size_, text.data(), text.size()));
  dat_size_ += text.size();
  const auto bytes = record.Encode();
  io_.CheckIO(par_.Write(bytes.data(), bytes.size()));
}

void WaitingEntries::Close() {
  if (open_base_.empty()) return;
  open_base_.clear();
  io_.CheckIO(par_.Close());
  io_.CheckIO(dat_.Close());
}

bool WaitingEntries::Any(const std::string& packet_base) {
  return FindEntryNoCase(ParName(packet_base)).has_value();
}

std::size_t WaitingEntries::EnterAll(const std::string& packet_base, const Enter& enter) {
  Close();
  const std::optional<std::string> par_path = FindEntryNoCase(ParName(packet_base));
  if (!par_path) return 0;
  std::string par;
  std::string error;
  if (int rc = ReadWholeFile(*par_path, &par, &error)) Fail(io_, rc, *par_path);
  const std::string dat_path = FindEntryNoCase(DatName(packet_base)).value_or(DatName(packet_base));
  File dat(io_);
  const bool have_dat = dat.OpenChecked(dat_path, File::Access::kRead);
  io_.Clear();
  std::string text;
  std::string rest;  // the records that go on waiting, in their order
  std::size_t entered = 0;
  const std::size_t count = par.size() / NetParRecord::kSize;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view bytes = std::string_view(par).substr(i * NetParRecord::kSize,
                                                                 NetParRecord::kSize);
    NetParRecord r;
    NetParRecord::Decode(std::span<const std::uint8_t>(
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                         &r);
    text.resize(r.text_length);
    std::size_t got = 0;
    if (!have_dat || !dat.ReadAt(r.text_offset, text.data(), text.size(), &got)) got = 0;
    io_.Clear();
    text.resize(got);
    if (enter(r, text))
      ++entered;
    else
      rest += bytes;
  }
  dat.Close();
  if (rest.empty()) {
    // The records go first: texts without records are dropped by the next Add.
    if (!DeleteChecked(io_, *par_path)) io_.Report();
    io_.Clear();
    if (!DeleteChecked(io_, dat_path)) io_.Report();
    io_.Clear();
  } else if (entered > 0) {
    // Written aside and renamed: a run stopped in between keeps them all, and
    // the duplicate check finds those entered already.
    const std::string temp = *par_path + ".$$$";
    if (int rc = WriteWholeFile(temp, rest.data(), rest.size(), &error)) Fail(io_, rc, temp);
    FaultPoint(FileChange::kRename, *par_path);
    if (std::rename(temp.c_str(), par_path->c_str()) != 0) {
      ::unlink(temp.c_str());
      Fail(io_, kIoAccessDenied, *par_path);
    }
  }
  return entered;
}

}  // namespace tolvara
