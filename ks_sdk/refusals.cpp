/*
 * Decides on the transient flag alone; status, attempt and retry_after play no part.
 */
#include "ks_sdk/refusals.hpp"

namespace ks_sdk {

RefusalVerdict default_refusal(const RefusalView& view) {
  if (view.transient) return Retry{};
  return GiveUp{};
}

}  // namespace ks_sdk
