// Records described once: each record's table of fields (key, presence,
// member) serves both its writers (compact, pretty, generic value) and its
// reader (decode_record's forms and texts), so a key is never listed twice.
//
//   template <> struct JsonRecord<Subject> {
//     static constexpr std::string_view expecting = "struct Subject";
//     static constexpr std::tuple fields{Field<&Subject::name>{"name"}, ...};
//   };
//
// A member's type picks its codec (JsonCodec<T>); a record's own table makes
// it a codec for the records that hold it.
#pragma once

#include "base/datetime.h"
#include "base/error.h"
#include "base/json_decode.h"
#include "base/json_read.h"
#include "base/json_value.h"
#include "base/json_write.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace corvane {

// How a value of type T is read from a node (into a value the caller
// initialised), appended to the buffer of an object writer, and, where the
// canonical form needs it, turned into a generic value.
template <class T>
struct JsonCodec;

// A record's table: `expecting` (the reader's expectation text) and
// `fields`, a tuple of Field in declaration order.
template <class T>
struct JsonRecord;

template <class T>
concept DescribedRecord = requires {
  JsonRecord<T>::expecting;
  JsonRecord<T>::fields;
};

namespace json_record_detail {
template <class M>
struct MemberOf;
template <class C, class V>
struct MemberOf<V C::*> {
  using Owner = C;
  using Value = V;
};

template <class V, class R>
Status assign(V& target, Result<R> r) {
  if (!r) return std::move(r).error();
  target = std::move(*r);
  return ok_status();
}
}  // namespace json_record_detail

// One field of a record: the member, its key and whether reading requires
// it; Codec when the member's type does not say how it is written.
template <auto Member, class Codec = JsonCodec<typename json_record_detail::MemberOf<decltype(Member)>::Value>>
struct Field {
  using Owner = typename json_record_detail::MemberOf<decltype(Member)>::Owner;
  using Value = typename json_record_detail::MemberOf<decltype(Member)>::Value;

  std::string_view name;
  FieldSpec::Presence presence = FieldSpec::required;

  static Status read(Owner& o, JsonNode n) { return Codec::read(n, o.*Member); }
  // The member's key, then its value.
  template <class W>
  void write(W& w, const Value& v) const {
    w.key(name);
    Codec::write(w, v);
  }
  template <class W>
  void write_of(W& w, const Owner& o) const {
    write(w, o.*Member);
  }
  JsonValue::Member value_of(const Owner& o) const { return {std::string(name), Codec::value(o.*Member)}; }
};

// Appends every field of the table to an object being written.
template <class W, class T, class... F>
void write_fields(W& w, const T& v, const std::tuple<F...>& fields) {
  std::apply([&](const F&... f) { (f.write_of(w, v), ...); }, fields);
}

// Reads v's fields as decode(specs) does: decode_record or decode_sequence
// over the FieldSpec of each field, bound to v.
template <class T, class... F, class Decode>
Status decode_fields(T& v, const std::tuple<F...>& fields, Decode&& decode) {
  struct Bound {
    Status (*read)(T&, JsonNode);
    T* v;
    Status operator()(JsonNode n) { return read(*v, n); }
  };
  return [&]<size_t... I>(std::index_sequence<I...>) {
    Bound bound[] = {{&F::read, &v}...};
    const FieldSpec specs[] = {{std::get<I>(fields).name, std::get<I>(fields).presence, bound[I]}...};
    return decode(std::span<const FieldSpec>(specs));
  }
  (std::index_sequence_for<F...>());
}

// The object of a described record.
template <DescribedRecord T, class W>
void write_record(W& w, const T& v) {
  write_fields(w, v, JsonRecord<T>::fields);
  w.finish();
}
template <DescribedRecord T>
void write_record_json(const T& v, std::string& out) {
  ObjectWriter w(out);
  write_record(w, v);
}
// Pretty: members on their own lines, nested records one level further in.
template <DescribedRecord T>
void write_record_json_pretty(const T& v, std::string& out) {
  PrettyObjectWriter w(out, 0);
  write_record(w, v);
}
template <DescribedRecord T>
JsonValue record_to_value(const T& v) {
  std::vector<JsonValue::Member> members;
  members.reserve(std::tuple_size_v<decltype(JsonRecord<T>::fields)>);
  std::apply([&](const auto&... f) { (members.push_back(f.value_of(v)), ...); }, JsonRecord<T>::fields);
  return JsonValue::object(std::move(members));
}

// Reads a described record from an object or an array of its fields.
template <DescribedRecord T>
Status read_record_into(JsonNode n, T& v, DecodeMode mode = DecodeMode::text) {
  return decode_fields(v, JsonRecord<T>::fields, [&](std::span<const FieldSpec> specs) {
    return decode_record(n, JsonRecord<T>::expecting, specs, mode);
  });
}
template <DescribedRecord T>
Result<T> read_record(JsonNode n) {
  T v;
  if (auto st = read_record_into(n, v); !st) return std::move(st).error();
  return v;
}

// A value read by Read (Result<V>(JsonNode)) and appended by Write: a value
// writer, void(std::string&, const V&), or a record's own writer as its
// header declares it, void(const V&, std::string&).
template <auto Read, auto Write>
struct FunctionCodec {
  template <class V>
  static Status read(JsonNode n, V& v) {
    return json_record_detail::assign(v, Read(n));
  }
  template <class W, class V>
  static void write(W& w, const V& v) {
    if constexpr (std::is_invocable_v<decltype(Write), std::string&, const V&>)
      Write(w.out(), v);
    else
      Write(v, w.out());
  }
};

template <>
struct JsonCodec<std::string> : FunctionCodec<read_string, append_json_string> {
  static JsonValue value(const std::string& v) { return JsonValue::string(v); }
};
template <>
struct JsonCodec<uint64_t> : FunctionCodec<read_u64, append_u64> {
  static JsonValue value(uint64_t v) { return JsonValue::unsigned_int(v); }
};
template <>
struct JsonCodec<uint32_t> : FunctionCodec<read_u32, append_u64> {};
template <>
struct JsonCodec<bool> : FunctionCodec<read_bool, append_json_bool> {};
template <>
struct JsonCodec<UtcTime> : FunctionCodec<read_datetime, append_json_time> {
  static JsonValue value(UtcTime v) { return JsonValue::string(format_utc(v)); }
};
template <>
struct JsonCodec<std::optional<std::string>> : FunctionCodec<read_opt_string, append_json_opt_string> {};
template <>
struct JsonCodec<std::optional<uint32_t>> : FunctionCodec<read_opt_u32, append_json_opt_u64> {};
template <>
struct JsonCodec<std::vector<std::string>> : FunctionCodec<read_string_list, append_json_string_list> {};

// A record held by another: its own table, one level further in.
template <DescribedRecord T>
struct JsonCodec<T> {
  static Status read(JsonNode n, T& v) { return read_record_into(n, v); }
  template <class W>
  static void write(W& w, const T& v) {
    auto nested = w.nested();
    write_record(nested, v);
  }
  static JsonValue value(const T& v) { return record_to_value(v); }
};

}  // namespace corvane
