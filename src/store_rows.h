// Small pieces for module statements run through `Store::with`: a body on
// the held connection, the rows a statement changed, and every row of a
// statement read into values.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store.h"

namespace qs::store {

// `body(Connection&)` under the store lock, its result typed `T`.
template <class T>
std::expected<T, std::string> run(Store& store, auto&& body) {
  return store.with([&](Connection& conn) -> sqlite::Result<T> { return body(conn); });
}

// `body(Connection&)` on a reading connection (`Store::read`), its result typed `T`.
template <class T>
std::expected<T, std::string> run_read(Store& store, auto&& body) {
  return store.read([&](Connection& conn) -> sqlite::Result<T> { return body(conn); });
}

// Runs the (cached) statement bound by `bind`; how many rows it changed.
sqlite::Result<std::int64_t> changed_rows(Connection& conn, std::string_view sql, auto&& bind) {
  auto stmt = conn.cached(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  bind(*stmt);
  if (auto done = stmt->run(); !done) return std::unexpected(std::move(done.error()));
  return conn.changes();
}

// Every row of a statement, each turned into a value by `read`; the first
// row that cannot be read fails the whole read.
template <class T>
sqlite::Result<std::vector<T>> rows_of(sqlite::Result<sqlite::Statement> stmt, auto&& read) {
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::vector<T> out;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return out;
    out.push_back(read(*stmt));
  }
}

// One statement under the store lock; how many rows it changed.
inline std::expected<std::int64_t, std::string> update(Store& store, std::string_view sql, auto&& bind) {
  return store.with([&](Connection& conn) { return changed_rows(conn, sql, bind); });
}

// `update` committed as `durability` says.
inline std::expected<std::int64_t, std::string> update(Store& store, Durability durability, std::string_view sql,
                                                       auto&& bind) {
  return write(store, durability, [&](Connection& conn) { return changed_rows(conn, sql, bind); });
}

}  // namespace qs::store
