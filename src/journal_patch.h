// The journal entry the studio page posts, the patches that show a queued
// write in mirrored answers, their stored text form, and applying one patch to
// one answer. Nothing here touches the catalog.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json.h"

namespace qs::journal {

using Json = nlohmann::json;

// One change to mirrored answers. Every kind carries the `path` of the answers
// it changes; `status` restricts list kinds to answers of that status filter.
struct Patch {
  struct Set {
    std::string path;  // exact stored path, query included
    Json value;
  };
  struct Upsert {
    std::string path;
    Json value;
    std::optional<std::string> status;
    bool prepend = false;
    std::optional<std::string> key;  // none: "id"
  };
  struct Merge {
    std::string path;
    std::optional<std::string> id;  // none: the answer itself
    Json fields;                    // always an object
    std::optional<std::string> status;
    std::optional<std::string> key;
  };
  struct Remove {
    std::string path;
    std::string id;
    std::optional<std::string> status;
    std::optional<std::string> key;
  };
  struct Bump {
    std::string path;
    std::optional<std::string> id;  // none: the answer itself
    std::string field;
    std::int64_t by = 0;
  };
  struct Move {
    std::string path;
    Json value;
    std::optional<std::string> after;  // none: the front of the first page
    std::optional<std::string> status;
  };

  std::variant<Set, Upsert, Merge, Remove, Bump, Move> change;

  const std::string& path() const;
  std::string_view kind() const;  // "set", "upsert", "merge", "remove", "bump", "move"
};

// The write the page wants queued.
struct NewOperation {
  std::string method;
  std::string target;
  std::string operation_key;
  std::string body;  // JSON text, empty for a write without body
  Json meta;         // null when absent
};

// The body of POST "/__desktop/journal".
struct Entry {
  NewOperation operation;
  std::vector<Patch> patches;
};

// Strict readers: a member named twice anywhere, a missing required member, a
// member of the wrong type or an unknown patch kind makes the whole text
// unreadable. Unknown members are ignored. The error text is for tests only.
std::expected<Entry, std::string> read_entry(std::string_view text);
std::expected<std::vector<Patch>, std::string> read_patches(std::string_view stored);

// The stored form of a patch list: compact, `kind` first, then every member of
// the kind in its fixed order, absent ones as null, values with sorted keys.
// Reading this text and writing it again gives the same bytes.
std::string write_patches(const std::vector<Patch>& patches);

// Path tests; they read the path in place.
std::string_view path_part(std::string_view path);      // up to the first "?"
std::string_view status_filter(std::string_view path);  // first "status=" parameter, else "ready"
bool is_first_page(std::string_view path);              // no "cursor=" parameter
bool matches(std::string_view answer_path, std::string_view patch_path,
             std::optional<std::string_view> status);
// Whether the overlay lays this patch over the answer stored at `answer_path`:
// a set only at its exact path, a bump at its path with any query, the list
// kinds through `matches`.
bool concerns(const Patch& patch, std::string_view answer_path);

// The text "id" of each item of one answer's list, by position, read once and
// kept in step as patches change the list, so that laying many patches over
// one answer finds each item without reading every item's members again.
// Valid for one answer at a time; start a fresh one for another answer.
class ItemIds {
 public:
  // The position of the first item with that id.
  std::optional<std::size_t> find(const Json& list, std::string_view id);
  // The item at `at` was changed or replaced in place.
  void changed(std::size_t at, const Json& item);
  // An item was inserted at `at`.
  void inserted(const Json& list, std::size_t at);
  // Every item with that id leaves the list; none when there was none.
  // Otherwise where the first item with id `after` stands among those kept.
  std::optional<std::optional<std::size_t>> drop(Json& list, std::string_view id,
                                                  const std::optional<std::string>& after);
  // The list may have been replaced: read it again when next needed.
  void forget();

 private:
  void follow(const Json& list);

  // The id's hash, compared before the text (0 for an item without a text id).
  static std::size_t hash_of(const std::string* id);

  const Json* list_ = nullptr;
  std::vector<const std::string*> ids_;
  std::vector<std::size_t> hashes_;
};

// Changes `answer` by one patch; false when the patch did not apply, and then
// the answer is unchanged. Never fails.
bool apply_to(std::string_view answer_path, Json& answer, const Patch& patch);
// The same, with the ids of the answer's list kept across calls.
bool apply_to(std::string_view answer_path, Json& answer, const Patch& patch, ItemIds& ids);

// Backslash, "%" and "_" escaped for LIKE ... ESCAPE '\'.
std::string like_escape(std::string_view text);

}  // namespace qs::journal
