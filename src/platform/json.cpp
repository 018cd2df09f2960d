#include "platform/json.h"

#include <limits>
#include <vector>

namespace qs::json {
namespace {

// nlohmann keeps the last of two equal member names; a record that names a
// member twice is ambiguous, so the reader looks each name up in the object
// being built before adding it. It also refuses nesting deeper than
// `max_depth`: copying, writing and comparing a value recurse once per level,
// and a deep enough document would run them off the stack. The value is built
// from the parser's events directly, as nlohmann's own reader does; its
// callback reader would keep a second copy of every member name.
template <class J>
class StrictReader {
 public:
  using string_t = typename J::string_t;

  bool null() { return put(nullptr); }
  bool boolean(bool value) { return put(value); }
  bool number_integer(typename J::number_integer_t value) { return put(value); }
  bool number_unsigned(typename J::number_unsigned_t value) { return put(value); }
  bool number_float(typename J::number_float_t value, const string_t&) { return put(value); }
  bool string(string_t& value) { return put(value); }
  bool binary(typename J::binary_t& value) { return put(J::binary(value)); }

  bool start_object(std::size_t) { return open(J::value_t::object); }
  bool start_array(std::size_t) { return open(J::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& name) {
    auto& members = open_.back()->template get_ref<typename J::object_t&>();
    auto [at, added] = members.emplace(name, nullptr);
    if (!added && !duplicate_) duplicate_ = name;
    member_ = &at->second;  // a repeated name's later value lands on the first; the read fails anyway
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  std::expected<J, std::string> result(bool parsed) {
    if (too_deep_) return std::unexpected("nested deeper than " + std::to_string(max_depth) + " levels");
    if (!parsed) return std::unexpected(std::string("invalid JSON"));
    if (duplicate_) return std::unexpected("duplicate member \"" + *duplicate_ + "\"");
    return std::move(root_);
  }

 private:
  // Places a value where the document stands: the root, the next element of
  // the array being built, or the member whose name came last.
  template <class V>
  J* place(V&& value) {
    if (open_.empty()) {
      root_ = J(std::forward<V>(value));
      return &root_;
    }
    J& container = *open_.back();
    if (container.is_array()) {
      auto& elements = container.template get_ref<typename J::array_t&>();
      elements.emplace_back(std::forward<V>(value));
      return &elements.back();
    }
    *member_ = J(std::forward<V>(value));
    return member_;
  }
  template <class V>
  bool put(V&& value) {
    place(std::forward<V>(value));
    return true;
  }
  bool open(typename J::value_t kind) {
    // `open_` holds the containers around this one; once too deep, reading
    // stops, so nothing deeper is ever built.
    if (open_.size() >= max_depth) {
      too_deep_ = true;
      return false;
    }
    open_.push_back(place(kind));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  J root_;
  std::vector<J*> open_;
  J* member_ = nullptr;
  std::optional<std::string> duplicate_;
  bool too_deep_ = false;
};

template <class J>
std::expected<J, std::string> parse_checked(std::string_view text) {
  StrictReader<J> reader;
  const bool parsed = J::sax_parse(text.begin(), text.end(), &reader, nlohmann::detail::input_format_t::json,
                                   /*strict=*/true, /*ignore_comments=*/false);
  return reader.result(parsed);
}

template <class J>
std::optional<std::int64_t> int_of_impl(const J& value) {
  if (value.is_number_unsigned()) {
    auto u = value.template get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.template get<std::int64_t>();
  return std::nullopt;  // floats (1.0, 1e3), out-of-range literals, other types
}

template <class J>
std::optional<std::uint64_t> uint_of_impl(const J& value) {
  if (value.is_number_unsigned()) return value.template get<std::uint64_t>();
  if (value.is_number_integer()) {
    auto i = value.template get<std::int64_t>();
    if (i < 0) return std::nullopt;
    return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

}  // namespace

std::expected<Json, std::string> parse_strict(std::string_view text) { return parse_checked<Json>(text); }
std::expected<Ordered, std::string> parse_strict_ordered(std::string_view text) {
  return parse_checked<Ordered>(text);
}

std::optional<std::int64_t> int_of(const Json& value) { return int_of_impl(value); }
std::optional<std::uint64_t> uint_of(const Json& value) { return uint_of_impl(value); }
std::optional<std::int64_t> int_of(const Ordered& value) { return int_of_impl(value); }
std::optional<std::uint64_t> uint_of(const Ordered& value) { return uint_of_impl(value); }

bool same(const Json& a, const Json& b) {
  const bool a_int = a.is_number_integer();  // signed or unsigned
  const bool b_int = b.is_number_integer();
  if (a_int || b_int) {
    if (!a_int || !b_int) return false;
    if (a.is_number_unsigned() == b.is_number_unsigned()) return a == b;
    // One signed, one unsigned: equal only when the signed one is not negative.
    const auto s = (a.is_number_unsigned() ? b : a).get<std::int64_t>();
    const auto u = (a.is_number_unsigned() ? a : b).get<std::uint64_t>();
    return s >= 0 && static_cast<std::uint64_t>(s) == u;
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // Both maps are sorted by key, so equal objects walk in step.
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key() || !same(ia.value(), ib.value())) return false;
    }
    return true;
  }
  return a == b;  // null, boolean, string, float, binary
}

std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string dump(const Ordered& value) {
  return value.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

}  // namespace qs::json
