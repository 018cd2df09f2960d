/*
 * Turns patches from JSON text into Patch values and back, and lays one patch over one mirrored
 * answer in memory. Text enters through read_entry or read_patches, which parse strictly and hand
 * each array element to read_patch; write_patches produces the form read_patches accepts. To
 * apply, concerns decides whether a patch is meant for an answer's path, and apply_to picks the
 * apply overload for its kind. Those overloads share an ItemIds, an index of pointers into the
 * answer's list, so whatever edits the list must tell the index through changed, inserted, drop or
 * forget before it is searched again.
 */
#include "journal_patch.h"

#include <algorithm>
#include <limits>
#include <type_traits>

namespace qs::journal {
namespace {

using Unexpected = std::unexpected<std::string>;

// --- reading ---------------------------------------------------------------

// Optional members may be absent or null; required ones must be present and of
// their type. Each reader gives false on a wrong type.
const Json* member(const Json& object, const char* name) {
  // The pointer aims into `object` and lasts as long as that member does; callers have checked
  // that `object` is an object.
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

bool required_string(const Json& object, const char* name, std::string& out) {
  const Json* v = member(object, name);
  if (v == nullptr || !v->is_string()) return false;
  out = v->get_ref<const std::string&>();
  return true;
}

// Absent and null both end as nullopt, which is why write_patch can store an absent member as null
// and read it back unchanged.
bool optional_string(const Json& object, const char* name, std::optional<std::string>& out) {
  const Json* v = member(object, name);
  if (v == nullptr || v->is_null()) {
    out.reset();
    return true;
  }
  if (!v->is_string()) return false;
  out = v->get_ref<const std::string&>();
  return true;
}

bool required_value(const Json& object, const char* name, Json& out) {
  const Json* v = member(object, name);
  if (v == nullptr) return false;  // a JSON null is a present value
  out = *v;
  return true;
}

Unexpected bad_member(std::string_view kind, const char* name) {
  return Unexpected("patch \"" + std::string(kind) + "\": member \"" + name + "\" missing or of the wrong type");
}

// Reads the kind first, then its members into a local struct that moves into the variant. Reading
// goes on after a bad member, but the half-filled patch is dropped at the end because `failed` is
// set.
std::expected<Patch, std::string> read_patch(const Json& j) {
  if (!j.is_object()) return Unexpected("a patch is not an object");
  std::string kind;
  if (!required_string(j, "kind", kind)) return Unexpected("a patch has no text kind");
  Patch patch;
  const char* failed = nullptr;
  auto need = [&](bool ok, const char* name) {
    // Keeps the first bad name: a set with neither path nor value reports "path".
    if (!ok && failed == nullptr) failed = name;
  };
  if (kind == "set") {
    Patch::Set p;
    need(required_string(j, "path", p.path), "path");
    need(required_value(j, "value", p.value), "value");
    patch.change = std::move(p);
  } else if (kind == "upsert") {
    Patch::Upsert p;
    need(required_string(j, "path", p.path), "path");
    need(required_value(j, "value", p.value), "value");
    need(optional_string(j, "status", p.status), "status");
    need(optional_string(j, "key", p.key), "key");
    if (const Json* v = member(j, "prepend")) {  // may be absent, never null
      need(v->is_boolean(), "prepend");
      if (v->is_boolean()) p.prepend = v->get<bool>();
    }
    patch.change = std::move(p);
  } else if (kind == "merge") {
    Patch::Merge p;
    need(required_string(j, "path", p.path), "path");
    need(optional_string(j, "id", p.id), "id");
    const Json* fields = member(j, "fields");
    need(fields != nullptr && fields->is_object(), "fields");
    if (fields != nullptr && fields->is_object()) p.fields = *fields;
    need(optional_string(j, "status", p.status), "status");
    need(optional_string(j, "key", p.key), "key");
    patch.change = std::move(p);
  } else if (kind == "remove") {
    Patch::Remove p;
    need(required_string(j, "path", p.path), "path");
    need(required_string(j, "id", p.id), "id");
    need(optional_string(j, "status", p.status), "status");
    need(optional_string(j, "key", p.key), "key");
    patch.change = std::move(p);
  } else if (kind == "bump") {
    Patch::Bump p;
    need(required_string(j, "path", p.path), "path");
    need(optional_string(j, "id", p.id), "id");
    need(required_string(j, "field", p.field), "field");
    const Json* by = member(j, "by");
    // A missing, fractional or non-numeric "by" leaves `amount` empty; the 0 stored below then
    // goes no further, since the patch is refused.
    auto amount = by != nullptr ? json::int_of(*by) : std::nullopt;  // no fraction, no exponent
    need(amount.has_value(), "by");
    p.by = amount.value_or(0);
    patch.change = std::move(p);
  } else if (kind == "move") {
    Patch::Move p;
    need(required_string(j, "path", p.path), "path");
    need(required_value(j, "value", p.value), "value");
    need(optional_string(j, "after", p.after), "after");
    need(optional_string(j, "status", p.status), "status");
    patch.change = std::move(p);
  } else {
    return Unexpected("unknown patch kind \"" + kind + "\"");
  }
  if (failed != nullptr) return bad_member(kind, failed);
  return patch;
}

// One unreadable patch refuses the whole list, so a write is not queued with part of its patches.
// An empty array gives an empty list.
std::expected<std::vector<Patch>, std::string> read_patch_array(const Json& list) {
  if (!list.is_array()) return Unexpected("patches are not an array");
  std::vector<Patch> out;
  out.reserve(list.size());
  for (const Json& item : list) {
    auto patch = read_patch(item);
    if (!patch) return Unexpected(patch.error());
    out.push_back(std::move(*patch));
  }
  return out;
}

// --- writing ---------------------------------------------------------------

void put(std::string& out, const char* name, const Json& value) {
  // The name is written without escaping, so it must be a plain literal. The leading comma relies
  // on write_patch having written "kind" before the first call.
  out += ",\"";
  out += name;
  out += "\":";
  out += json::dump(value);
}

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// The order of the put calls is the stored byte order; changing it changes the text of every patch
// of that kind. The last branch takes whatever kind is not named above it, at present Move, so a
// new kind needs its own branch before it.
void write_patch(std::string& out, const Patch& patch) {
  out += "{\"kind\":\"";
  out += patch.kind();
  out += '"';
  put(out, "path", patch.path());
  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, Patch::Set>) {
          put(out, "value", p.value);
        } else if constexpr (std::is_same_v<T, Patch::Upsert>) {
          put(out, "value", p.value);
          put(out, "status", text_or_null(p.status));
          put(out, "prepend", Json(p.prepend));
          put(out, "key", text_or_null(p.key));
        } else if constexpr (std::is_same_v<T, Patch::Merge>) {
          put(out, "id", text_or_null(p.id));
          // A Merge whose fields were left at the default null is written as {}, because
          // read_patch refuses anything but an object there.
          put(out, "fields", p.fields.is_object() ? p.fields : Json::object());
          put(out, "status", text_or_null(p.status));
          put(out, "key", text_or_null(p.key));
        } else if constexpr (std::is_same_v<T, Patch::Remove>) {
          put(out, "id", Json(p.id));
          put(out, "status", text_or_null(p.status));
          put(out, "key", text_or_null(p.key));
        } else if constexpr (std::is_same_v<T, Patch::Bump>) {
          put(out, "id", text_or_null(p.id));
          put(out, "field", Json(p.field));
          put(out, "by", Json(p.by));
        } else {
          put(out, "value", p.value);
          put(out, "after", text_or_null(p.after));
          put(out, "status", text_or_null(p.status));
        }
      },
      patch.change);
  out += '}';
}

// --- applying --------------------------------------------------------------

// The list of an answer: the answer when it is an array, its "items" when that
// is an array, else none.
Json* list_of(Json& answer) {
  if (answer.is_array()) return &answer;
  if (answer.is_object()) {
    auto it = answer.find("items");
    if (it != answer.end() && it->is_array()) return &*it;
  }
  return nullptr;
}

// The text of `value`'s member `key`, when value is an object and that member a string.
// Inserts a copy of `value` at `at`, the items behind it swapped one place on
// (a swap of two items is cheaper than moving each into the next slot).
void insert_at(Json& list, std::size_t at, const Json& value) {
  list.push_back(value);
  // With [a, b], at 0 and new x: the push gives [a, b, x], then the swaps give [a, x, b] and [x,
  // a, b]. `at` may equal the old size, in which case no swap runs.
  for (std::size_t i = list.size() - 1; i > at; --i) list[i].swap(list[i - 1]);
}

// The result points at the string inside `value`, not at a copy. nlohmann::json keeps objects and
// strings on the heap, so moving or swapping the item leaves the pointer valid; overwriting the
// item or this member does not. ItemIds is built on that.
const std::string* id_of(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// An item without a text member `key` matches no id, not even an empty one.
bool has_id(const Json& item, std::string_view key, std::string_view id) {
  const std::string* own = id_of(item, key);
  return own != nullptr && *own == id;
}

Json::iterator find_item(Json& list, std::string_view key, std::string_view id) {
  return std::find_if(list.begin(), list.end(), [&](const Json& item) { return has_id(item, key, id); });
}

// A bare array carries no cursor and so counts as complete; an object is the last page when
// "nextCursor" is absent or null.
bool is_last_page(const Json& answer) {
  if (!answer.is_object()) return true;
  auto it = answer.find("nextCursor");
  return it == answer.end() || it->is_null();
}

// The view refers to the patch's own key text, so the patch must outlive it.
std::string_view key_or_id(const std::optional<std::string>& key) {
  return key ? std::string_view(*key) : std::string_view("id");
}

// The item an id names in the answer's list, or the answer itself without id.
Json* target_of(Json& answer, const std::optional<std::string>& id, std::string_view key) {
  if (!id) return &answer;
  Json* list = list_of(answer);
  if (list == nullptr) return nullptr;
  auto it = find_item(*list, key, *id);
  return it == list->end() ? nullptr : &*it;
}

// A change to the answer's own members: the list's ids are read again when
// it may have replaced the list.
void changed_answer(ItemIds& ids, const Json& fields) {
  // A replaced "items" could sit at the same address with the same length, which ItemIds::follow
  // would take for the list it already knows.
  if (fields.is_object() && fields.contains("items")) ids.forget();
}

bool apply(std::string_view, Json& answer, const Patch::Set& p, ItemIds& ids) {
  answer = p.value;
  // The new value may hold a list of the same size in the same place, and the old id pointers
  // would then dangle unnoticed.
  ids.forget();
  return true;
}

// An item already on the page is replaced where it stands, whatever `prepend` says. A new one goes
// to the front of the first page or the end of the last page; on other pages the patch reports
// false. So an appended item is not added to an answer whose "nextCursor" is still set.
bool apply(std::string_view path, Json& answer, const Patch::Upsert& p, ItemIds& ids) {
  const std::string_view key = key_or_id(p.key);
  const std::string* id = id_of(p.value, key);
  if (id == nullptr) return false;
  const bool first = is_first_page(path);
  const bool last = is_last_page(answer);
  Json* list = list_of(answer);
  if (list == nullptr) return false;
  // ItemIds knows just the "id" member, so another key means a plain scan. The index is dropped
  // beforehand because replacing an item frees the id string it points at.
  if (key != "id") {
    ids.forget();
    if (auto it = find_item(*list, key, *id); it != list->end()) {
      *it = p.value;
      return true;
    }
  } else if (auto at = ids.find(*list, *id)) {
    (*list)[*at] = p.value;
    // The assignment above freed the old id string, so this slot must be read again at once.
    ids.changed(*at, (*list)[*at]);
    return true;
  }
  if (p.prepend && first) {
    insert_at(*list, 0, p.value);
    ids.inserted(*list, 0);
    return true;
  }
  if (!p.prepend && last) {
    list->push_back(p.value);
    ids.inserted(*list, list->size() - 1);
    return true;
  }
  return false;  // the new item belongs on another page
}

// Finds the target in one of three ways: through the index for an id without a key, by scanning
// for an id with a key, or the answer itself without an id. Each check that can fail comes before
// the first write, so false leaves the answer as it was.
bool apply(std::string_view, Json& answer, const Patch::Merge& p, ItemIds& ids) {
  Json* target = &answer;
  std::optional<std::size_t> at;
  if (p.id && !p.key) {
    Json* list = list_of(answer);
    if (list == nullptr) return false;
    at = ids.find(*list, *p.id);
    if (!at) return false;
    target = &(*list)[*at];
  } else if (p.id) {
    ids.forget();
    target = target_of(answer, p.id, *p.key);
  }
  if (target == nullptr || !target->is_object()) return false;
  // The merge is one level deep: a nested object is replaced whole, and a null is stored as null
  // instead of removing the member.
  for (const auto& [name, value] : p.fields.items()) (*target)[name] = value;
  // `at` is set just for an item found through the index. The fields may have overwritten its
  // "id", so that slot is read again.
  if (at) {
    ids.changed(*at, *target);
  } else {
    changed_answer(ids, p.fields);
  }
  return true;
}

bool apply(std::string_view, Json& answer, const Patch::Remove& p, ItemIds& ids) {
  Json* list = list_of(answer);
  if (list == nullptr) return false;
  const std::string_view key = key_or_id(p.key);
  if (key != "id") {
    ids.forget();
    const auto before = list->size();
    // Takes out every match, not just the first; the size before and after tells whether there was
    // one.
    list->erase(std::remove_if(list->begin(), list->end(), [&](const Json& item) { return has_id(item, key, p.id); }),
                list->end());
    return list->size() != before;
  }
  if (!ids.find(*list, p.id)) return false;
  // No `after` is passed, so the inner optional is empty even on success; has_value here asks the
  // outer one, which says whether something was removed.
  return ids.drop(*list, p.id, std::nullopt).has_value();
}

bool apply(std::string_view, Json& answer, const Patch::Bump& p, ItemIds& ids) {
  Json* target = &answer;
  std::optional<std::size_t> at;
  if (p.id) {
    Json* list = list_of(answer);
    if (list == nullptr) return false;
    at = ids.find(*list, *p.id);
    if (!at) return false;
    target = &(*list)[*at];
  }
  if (!target->is_object()) return false;
  std::int64_t current = 0;
  // A field that is missing or not an integer counts as 0, so bumping it by 3 stores 3.
  if (auto it = target->find(p.field); it != target->end()) current = json::int_of(*it).value_or(0);
  std::int64_t sum = 0;
  // The builtin does the addition without the undefined behaviour of signed overflow. The result
  // is then held at 0 or above: 2 bumped by -5 becomes 0.
  if (__builtin_add_overflow(current, p.by, &sum)) {
    // Only two large positives can overflow upwards; two negatives end below 0 anyway.
    sum = p.by > 0 ? std::numeric_limits<std::int64_t>::max() : 0;
  }
  (*target)[p.field] = std::max<std::int64_t>(sum, 0);
  // Bumping "id" turns that item's text id into a number, and bumping "items" on the answer
  // replaces the list; the index has to follow in both cases.
  if (at) {
    ids.changed(*at, *target);
  } else if (p.field == "items") {
    ids.forget();
  }
  return true;
}

// Takes the item out wherever it stands on this page, then puts the new value in if its new place
// is here. On another page the first half alone may apply, and true then means that the item left.
bool apply(std::string_view path, Json& answer, const Patch::Move& p, ItemIds& ids) {
  const std::string* id = id_of(p.value, "id");
  if (id == nullptr) return false;
  Json* list = list_of(answer);
  if (list == nullptr) return false;
  // Every item with the moved id goes; `after` is looked for among those kept.
  const auto dropped = ids.drop(*list, *id, p.after);
  const bool removed = dropped.has_value();
  // After a removal, the anchor already counts the kept items only. With nothing removed, drop
  // gives no anchor, so `after` is looked up in the untouched list. Without `after` the anchor is
  // not used.
  std::optional<std::size_t> anchor = removed ? *dropped : ids.find(*list, p.after.value_or(std::string()));
  if (!p.after) {
    if (!is_first_page(path)) return removed;  // the item only leaves this page
    insert_at(*list, 0, p.value);
    ids.inserted(*list, 0);
    return true;
  }
  if (!anchor) return removed;  // `after` is not on this page (or the list is empty)
  // For [a, x, b] with x moved after b: drop leaves [a, b] with anchor 1, and the insertion at 2
  // gives [a, b, x].
  insert_at(*list, *anchor + 1, p.value);
  ids.inserted(*list, *anchor + 1);
  return true;
}

// Calls f with each query parameter of the path.
template <class F>
void each_parameter(std::string_view path, F&& f) {
  // For "/p?a=1&b=2" f gets "a=1" and then "b=2", undecoded. f returns true to go on and false to
  // stop; a path without "?" makes no call.
  auto q = path.find('?');
  if (q == std::string_view::npos) return;
  std::string_view rest = path.substr(q + 1);
  while (true) {
    auto amp = rest.find('&');
    if (!f(rest.substr(0, amp))) return;
    if (amp == std::string_view::npos) return;
    rest.remove_prefix(amp + 1);
  }
}

}  // namespace

const std::string& Patch::path() const {
  // The written return type matters: without it the lambda would return a copy, and path() a
  // reference to a dead string.
  return std::visit([](const auto& p) -> const std::string& { return p.path; }, change);
}

std::string_view Patch::kind() const {
  // Indexed by the variant's position, so these names must stay in the order of the alternatives
  // of `change`.
  static constexpr std::string_view names[] = {"set", "upsert", "merge", "remove", "bump", "move"};
  return names[change.index()];
}

std::expected<Entry, std::string> read_entry(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return Unexpected(parsed.error());
  const Json& wrapper = *parsed;
  if (!wrapper.is_object()) return Unexpected("the entry is not an object");
  const Json* op = member(wrapper, "operation");
  if (op == nullptr || !op->is_object()) return Unexpected("the entry has no operation object");
  Entry entry;
  NewOperation& o = entry.operation;
  if (!required_string(*op, "method", o.method) || !required_string(*op, "target", o.target) ||
      !required_string(*op, "operationKey", o.operation_key) || !required_string(*op, "body", o.body)) {
    return Unexpected("the operation lacks a text method, target, operationKey or body");
  }
  // meta is taken as it is, of whatever type; its readers check each member when they need it.
  if (const Json* meta = member(*op, "meta")) o.meta = *meta;
  // Absent or null patches mean a write that shows no change in mirrored answers; any other type
  // but an array is refused.
  if (const Json* patches = member(wrapper, "patches"); patches != nullptr && !patches->is_null()) {
    auto list = read_patch_array(*patches);
    if (!list) return Unexpected(list.error());
    entry.patches = std::move(*list);
  }
  return entry;
}

std::expected<std::vector<Patch>, std::string> read_patches(std::string_view stored) {
  auto parsed = json::parse_strict(stored);
  if (!parsed) return Unexpected(parsed.error());
  return read_patch_array(*parsed);
}

std::string write_patches(const std::vector<Patch>& patches) {
  std::string out = "[";
  for (const Patch& patch : patches) {
    // The opening bracket alone makes the size 1, so the comma is left out before the first patch.
    // An empty list gives "[]".
    if (out.size() > 1) out += ',';
    write_patch(out, patch);
  }
  out += ']';
  return out;
}

std::string_view path_part(std::string_view path) { return path.substr(0, path.find('?')); }

std::string_view status_filter(std::string_view path) {
  constexpr std::string_view prefix = "status=";
  std::string_view found = "ready";
  each_parameter(path, [&](std::string_view parameter) {
    if (!parameter.starts_with(prefix)) return true;
    found = parameter.substr(prefix.size());
    return false;  // the first one wins
  });
  return found;
}

bool is_first_page(std::string_view path) {
  bool first = true;
  each_parameter(path, [&](std::string_view parameter) {
    // One "cursor=" parameter, even with an empty value, makes it a later page and ends the walk.
    first = !parameter.starts_with("cursor=");
    return first;
  });
  return first;
}

bool matches(std::string_view answer_path, std::string_view patch_path, std::optional<std::string_view> status) {
  // The query is cut from the answer's path alone, so a list patch whose own path holds a "?"
  // matches nothing.
  if (path_part(answer_path) != patch_path) return false;
  return !status || status_filter(answer_path) == *status;
}

bool concerns(const Patch& patch, std::string_view answer_path) {
  return std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, Patch::Set>) {
          // Other kinds compare without the query; a set replaces the whole answer, so it must
          // name the one stored path, filter and cursor included.
          return answer_path == p.path;
        } else if constexpr (std::is_same_v<T, Patch::Bump>) {
          return path_part(answer_path) == p.path;
        } else {
          return matches(answer_path, p.path, p.status);
        }
      },
      patch.change);
}

bool apply_to(std::string_view answer_path, Json& answer, const Patch& patch, ItemIds& ids) {
  // The path is not checked against the patch here; callers ask concerns first. Upsert and Move
  // use it to tell the first page. A new kind needs an apply overload, or this does not compile.
  return std::visit([&](const auto& p) { return apply(answer_path, answer, p, ids); }, patch.change);
}

bool apply_to(std::string_view answer_path, Json& answer, const Patch& patch) {
  // A throwaway index reads the ids anew for this one patch; for many patches on one answer use
  // the other overload.
  ItemIds ids;
  return apply_to(answer_path, answer, patch, ids);
}

std::size_t ItemIds::hash_of(const std::string* id) {
  // A real text may hash to 0 as well, so a match on the hash must still be followed by a null
  // test.
  return id == nullptr ? 0 : std::hash<std::string_view>{}(*id);
}

void ItemIds::follow(const Json& list) {
  // Address and length are the whole test for "same list", which is why an edit that keeps both
  // must be reported by changed or forget.
  if (&list == list_ && ids_.size() == list.size()) return;
  list_ = &list;
  ids_.clear();
  hashes_.clear();
  ids_.reserve(list.size());
  hashes_.reserve(list.size());
  for (const Json& item : list) {
    ids_.push_back(id_of(item, "id"));
    hashes_.push_back(hash_of(ids_.back()));
  }
}

std::optional<std::size_t> ItemIds::find(const Json& list, std::string_view id) {
  follow(list);
  const std::size_t hash = std::hash<std::string_view>{}(id);
  for (std::size_t i = 0; i < ids_.size(); ++i) {
    // The hash settles nearly all misses without touching the strings; the text comparison rules
    // out collisions. Going up from 0 makes the first of duplicate ids win.
    if (hashes_[i] == hash && ids_[i] != nullptr && *ids_[i] == id) return i;
  }
  return std::nullopt;
}

void ItemIds::changed(std::size_t at, const Json& item) {
  // Out of range means the index was forgotten or not read yet; the next follow reads the list in
  // full.
  if (at >= ids_.size()) return;
  ids_[at] = id_of(item, "id");
  hashes_[at] = hash_of(ids_[at]);
}

void ItemIds::inserted(const Json& list, std::size_t at) {
  // Called after the insertion, so the list must be exactly one longer than the index. Otherwise
  // the two are out of step, and reading the list again later is the way back.
  if (&list != list_ || ids_.size() + 1 != list.size()) {
    forget();
    return;
  }
  const std::string* id = id_of(list[at], "id");
  ids_.insert(ids_.begin() + static_cast<std::ptrdiff_t>(at), id);
  hashes_.insert(hashes_.begin() + static_cast<std::ptrdiff_t>(at), hash_of(id));
}

void ItemIds::forget() {
  list_ = nullptr;
  ids_.clear();
  hashes_.clear();
}

// Compacts list and index in one pass, keeping the order of the kept items. The outer optional
// says whether something was removed, the inner one where `after` ended up.
std::optional<std::optional<std::size_t>> ItemIds::drop(Json& list, std::string_view id,
                                                        const std::optional<std::string>& after) {
  follow(list);
  const std::size_t hash = std::hash<std::string_view>{}(id);
  const std::size_t after_hash = after ? std::hash<std::string_view>{}(*after) : 0;
  std::size_t kept = 0;
  std::optional<std::size_t> anchor;
  // Dropping x from [a, x, b, x] with after b: a stays at 0, x is passed over, b gets anchor 1 and
  // swaps into slot 1, and the dropped items collect at the tail for the resize to cut.
  for (std::size_t i = 0; i < ids_.size(); ++i) {
    const std::string* own = ids_[i];
    const std::size_t own_hash = hashes_[i];
    if (own_hash == hash && own != nullptr && *own == id) continue;
    if (after && !anchor && own_hash == after_hash && own != nullptr && *own == *after) anchor = kept;
    if (kept != i) {
      list[kept].swap(list[i]);
      ids_[kept] = own;
      hashes_[kept] = own_hash;
    }
    ++kept;
  }
  // Nothing matched, so no swap ran and the list is untouched.
  if (kept == ids_.size()) return std::nullopt;
  list.get_ref<Json::array_t&>().resize(kept);
  ids_.resize(kept);
  hashes_.resize(kept);
  return anchor;
}

std::string like_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 4);
  for (char c : text) {
    // "50%_a" becomes "50\%\_a"; the backslash is escaped too, or one in the text would act as the
    // escape for what follows it.
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace qs::journal
