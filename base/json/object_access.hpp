#pragma once
// Direct access to an object's member list for the reader and writers of this module, which
// guarantee distinct names themselves and must not pay a lookup per member.

#include <vector>

#include "base/json/value.hpp"

namespace base::json::detail {

struct ObjectAccess {
  static std::vector<Object::Member>& members(Object& o) { return o.members_; }
};

}  // namespace base::json::detail
