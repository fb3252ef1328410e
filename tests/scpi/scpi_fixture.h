// Channel records and replies for the SCPI tests.
#pragma once
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>

#include "chandev.h"
#include "runtime/chanrec.h"

namespace scpitest {

// An enabled analog-input record on instrument channel id with function func
// and the given packed fields.
inline ChannelRecord Channel(uint16_t id, unsigned func,
                             std::initializer_list<std::pair<ChanDevField, uint32_t>> fields = {}) {
  ChannelRecord rec{};
  rec.Type = TYPE_AI;
  rec.flags = AnalogFlags::Enable;
  ChanDevSpecific d{};
  d.ID = id;
  d.Set(CDF_FUNC, func);
  for (const auto& [field, value] : fields) d.Set(field, value);
  ChanDev_Put(&rec, d);
  return rec;
}

// The record's hardware area, changed by f.
template <typename F>
void Edit(ChannelRecord* rec, F f) {
  ChanDevSpecific d = ChanDev_Get(rec);
  f(d);
  ChanDev_Put(rec, d);
}

// A definite-length block around data, with the line end the link leaves.
inline std::string Block(const std::string& data, const char* lineEnd = "\r\n") {
  const std::string len = std::to_string(data.size());
  return "#" + std::to_string(len.size()) + len + data + lineEnd;
}

}  // namespace scpitest
