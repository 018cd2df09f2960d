// The journal entry the page posts, and its patches laid over an answer: the
// reader is strict and its stored form stable, and a patch changes an answer
// only when it says it applied, the same with or without the kept item ids.
#include "journal_patch.h"
#include "support/input.h"

using namespace qs;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const auto entry_text = input.part();
  const auto answer_path = input.line();
  const auto answer_text = input.rest();

  const auto entry = journal::read_entry(entry_text);
  if (!entry) return 0;
  fuzz::check(json::parse_strict(entry_text).has_value(), "an entry read from text that is no strict JSON");
  const std::string stored = journal::write_patches(entry->patches);
  const auto reread = journal::read_patches(stored);
  fuzz::check(reread.has_value(), "the stored patches do not read", stored);
  fuzz::check(journal::write_patches(*reread) == stored, "the stored patches are not stable", stored);
  for (const auto& patch : entry->patches) {
    const auto kind = patch.kind();
    fuzz::check(kind == "set" || kind == "upsert" || kind == "merge" || kind == "remove" || kind == "bump" ||
                    kind == "move",
                "an unknown patch kind", kind);
  }

  auto answer = json::parse_strict(answer_text);
  if (!answer) return 0;
  json::Json with_ids = *answer;
  journal::ItemIds ids;
  for (const auto& patch : entry->patches) {
    const json::Json before = *answer;
    const bool applied = journal::apply_to(answer_path, *answer, patch);
    if (!applied) fuzz::check(json::same(before, *answer), "a patch that did not apply changed the answer");
    const bool applied_with_ids = journal::apply_to(answer_path, with_ids, patch, ids);
    fuzz::check(applied == applied_with_ids, "the kept item ids change whether a patch applies");
    fuzz::check(json::same(*answer, with_ids), "the kept item ids change what a patch does", json::dump(with_ids));
  }
  return 0;
}
