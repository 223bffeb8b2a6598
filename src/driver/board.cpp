#include "driver/board.h"

#include <algorithm>
#include <array>
#include <vector>

namespace zel::driver {
namespace {

struct AcceptedVendor {
  std::string_view vendorId;
  std::array<std::string_view, 4> productIds;  // empty entries unused
};

// Vendors are tested in the order of the rows, products in the order of each row.
constexpr AcceptedVendor kAccepted[] = {
    {"7f5a", {"8c11", "0c11", "8c21", "0c21"}},
    {"7f5b", {"8c11", "0c11", "", ""}},
};

}  // namespace

bool acceptedBoardIds(std::string_view vendorId, std::string_view productId) {
  if (productId.empty()) {
    return false;
  }
  for (const auto& row : kAccepted) {
    if (row.vendorId != vendorId) {
      continue;
    }
    return std::ranges::find(row.productIds, productId) != row.productIds.end();
  }
  return false;
}

std::string acceptedBoardIdsText() {
  std::vector<std::string> pairs;
  for (const auto& row : kAccepted) {
    for (std::string_view product : row.productIds) {
      if (!product.empty()) {
        pairs.push_back(std::string(row.vendorId) + ":" + std::string(product));
      }
    }
  }
  std::string text;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    text += i == 0 ? "" : (i + 1 == pairs.size() ? " or " : ", ");
    text += pairs[i];
  }
  return text;
}

}  // namespace zel::driver
