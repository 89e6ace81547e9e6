#include "cvn/transport/link_table.hpp"

namespace cvn::transport {

LinkEntry* LinkTable::get_mut(const wire::LinkId& link_id) {
  auto it = entries_.find(link_id);
  return it == entries_.end() ? nullptr : &it->second;
}

const LinkEntry* LinkTable::get(const wire::LinkId& link_id) const {
  auto it = entries_.find(link_id);
  return it == entries_.end() ? nullptr : &it->second;
}

std::size_t LinkTable::remove_interface(std::uint64_t interface_id) {
  return std::erase_if(entries_, [&](const auto& kv) {
    return kv.second.next_hop_interface == interface_id || kv.second.received_on_interface == interface_id;
  });
}

}  // namespace cvn::transport
