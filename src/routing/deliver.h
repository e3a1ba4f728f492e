// Delivery: the single point through which every received, forwarded or exported
// message and file record reaches a box. For the own box it means local entry
// (routing/local_entry.h: message base, duplicate check, personal routing, file
// records); for any other box it means appending to that neighbour's export
// files, which the export module does (AppendToPacket).
//
// The delivery also carries the two pieces of state that the distribution, the
// local entry and the export share while one packet or one export runs:
//   - the source box: the "from" box counted for everything appended or entered
//     (the own box during export, the sending neighbour during distribution);
//   - AlreadyThere: set by the local entry when a public or file record is a
//     duplicate or came back to its origin, so that the distribution does not
//     pass it on.
#pragma once

#include <cstdint>
#include <string_view>

namespace tolvara {

struct NetParRecord;

// Appending to a neighbour's export files: the export module implements it.
// `from_box` is the current source box (for the message statistics), `to_box` the
// neighbour. The record's text_length equals text.size(); the appender sets the
// text offset in its own copy of the record.
class PacketAppender {
 public:
  virtual ~PacketAppender() = default;
  virtual void AppendToPacket(std::uint8_t from_box, std::uint8_t to_box,
                              const NetParRecord& record, std::string_view text) = 0;
};

// Entry of a record into the own box (implemented by LocalEntry).
class LocalReceiver {
 public:
  virtual ~LocalReceiver() = default;
  virtual void Enter(const NetParRecord& record, std::string_view text) = 0;
  // The checks of a public record's entry alone, writing nothing: false when the
  // box does not carry its group, or it came back to its origin or is already
  // there (both set AlreadyThere). The distribution checks, passes the record
  // on, and only then enters it with EnterAdmitted.
  virtual bool Admits(const NetParRecord& record) {
    (void)record;
    return true;
  }
  // True when the public area holds the record's message already, with the
  // same MsgId and subject (the duplicate check's answer, nothing logged).
  virtual bool HoldsAlready(const NetParRecord& record) {
    (void)record;
    return false;
  }
  // Enters a record that Admits accepted, without checking it again.
  virtual void EnterAdmitted(const NetParRecord& record, std::string_view text) {
    Enter(record, text);
  }
};

class Delivery {
 public:
  Delivery(std::uint8_t own_box, LocalReceiver& local, PacketAppender& packets)
      : own_box_(own_box), local_(&local), packets_(&packets) {}

  // Deliver: box = own box -> local entry; any other box -> AppendToPacket.
  // `text` is the record's text (record.text_length bytes).
  void Deliver(std::uint8_t box, const NetParRecord& record, std::string_view text);

  // The two halves of a public record's local entry (LocalReceiver::Admits and
  // EnterAdmitted), for the distribution.
  bool AdmitsLocally(const NetParRecord& record) { return local_->Admits(record); }
  bool HoldsAlready(const NetParRecord& record) { return local_->HoldsAlready(record); }
  void EnterAdmitted(const NetParRecord& record, std::string_view text) {
    local_->EnterAdmitted(record, text);
  }

  std::uint8_t own_box() const { return own_box_; }
  void set_own_box(std::uint8_t box) { own_box_ = box; }

  // The source box of what is delivered now.
  std::uint8_t source_box() const { return source_box_; }
  void set_source_box(std::uint8_t box) { source_box_ = box; }

  // AlreadyThere: cleared by the distribution before each public or file record,
  // set by the local entry for a duplicate or a record returned to its origin.
  bool already_there() const { return already_there_; }
  void set_already_there(bool v) { already_there_ = v; }

  // Late wiring (the program context builds the modules before it links them).
  void set_local(LocalReceiver& local) { local_ = &local; }
  void set_packets(PacketAppender& packets) { packets_ = &packets; }

 private:
  std::uint8_t own_box_;
  std::uint8_t source_box_ = 0;
  bool already_there_ = false;
  LocalReceiver* local_;
  PacketAppender* packets_;
};

}  // namespace tolvara
