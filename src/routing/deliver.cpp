// The single delivery point: own box -> local entry, else the neighbour's packet.
#include "routing/deliver.h"

#include "exchange/packet_records.h"

namespace tolvara {

void Delivery::Deliver(std::uint8_t box, const NetParRecord& record, std::string_view text) {
  if (box == own_box_) {
    local_->Enter(record, text);
  } else {
    packets_->AppendToPacket(source_box_, box, record, text);
  }
}

}  // namespace tolvara
