// Small binders from a record's field to a value reader, for FieldSpec
// tables.
#pragma once

#include "receipts/json.h"

#include <utility>

namespace corvane {

// A reader that stores its result in target.
template <class T, class R>
auto into(T& target, R (*reader)(JsonNode)) {
  return [&target, reader](JsonNode n) -> Status {
    auto r = reader(n);
    if (!r) return std::move(r).error();
    target = std::move(*r);
    return ok_status();
  };
}

// The same for readers taking a const node reference (record readers).
template <class T, class R>
auto into(T& target, R (*reader)(const JsonNode&)) {
  return [&target, reader](JsonNode n) -> Status {
    auto r = reader(n);
    if (!r) return std::move(r).error();
    target = std::move(*r);
    return ok_status();
  };
}

}  // namespace corvane
