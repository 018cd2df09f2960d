/*
 * Runs a query under the store's connection and collects column 0 as text, row by row, until a
 * step reports no more rows.
 */
#include "support/store_rows.h"

#include <gtest/gtest.h>

namespace qs::test {

std::vector<std::string> column_texts(store::Store& store, const std::string& sql) {
  auto rows = store.with([&](sqlite::Connection& c) -> sqlite::Result<std::vector<std::string>> {
    auto stmt = c.prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    std::vector<std::string> out;
    while (true) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return out;
      out.push_back(stmt->column_is_null(0) ? "NULL" : stmt->column_text(0));
    }
  });
  // EXPECT, not ASSERT: gtest's fatal checks cannot be used in a function that returns a value.
  EXPECT_TRUE(rows) << sql << ": " << (rows ? "" : rows.error());
  return rows.value_or(std::vector<std::string>{});
}

}  // namespace qs::test
