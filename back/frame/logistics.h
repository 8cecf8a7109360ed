// A shipping channel offered to buyers, and the channels a new shop starts with.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/json/json.h"

namespace kelo {

// A plain value; thread-compatible. The key order is part of the stored files.
struct LogisticsChannel {
  int64_t channelId = 0;  // the marketplace's id; 0 until the shop has chosen one
  std::string name;
  bool enabled = false;
  double price = 0;
  bool coverShippingFee = false;  // the seller pays the buyer's shipping

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("channelId", s.channelId);
    f("name", s.name);
    f("enabled", s.enabled);
    f("price", s.price);
    f("coverShippingFee", s.coverShippingFee);
  }
};

// The Taiwan channels, in display order, all enabled, id 0 and price 0.
// Built once; thread-safe.
inline const std::vector<LogisticsChannel>& defaultLogisticsTW() {
  static const std::vector<LogisticsChannel> channels = [] {
    std::vector<LogisticsChannel> out;
    for (const char* name :
         {"蝦皮店到店", "7-ELEVEN", "全家", "萊爾富", "黑貓宅急便", "宅配通", "嘉里快遞", "新竹物流"})
      out.push_back(LogisticsChannel{.channelId = 0, .name = name, .enabled = true});
    return out;
  }();
  return channels;
}

}  // namespace kelo
