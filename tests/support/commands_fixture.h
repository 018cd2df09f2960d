// Rows the settings commands act on, written straight into a catalog.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "app_state.h"
#include "platform/sqlite.h"

namespace qs::test {

inline void exec_sql(store::Store& store, const std::string& sql) {
    auto done = store.with([&](sqlite::Connection& conn) { return conn.exec(sql); });
    ASSERT_TRUE(done) << done.error() << "\n" << sql;
}

// `count` failed uploads of `studio` for gallery "g1" in library "l1" and
// album "a1", named "photo-<n>.jpg"; then one queued upload.
inline void add_failed_uploads(AppState& state, int count, const std::string& studio = "s1",
                               const std::string& state_word = "failed") {
    std::string sql = "BEGIN;";
    for (int i = 0; i < count; ++i) {
        const auto n = std::to_string(i);
        sql += "INSERT INTO upload_queue (studio_id, library_id, album_id, gallery_id, path, operation_key, "
               "media_id, file_name, size_bytes, state, last_error, created_at) VALUES ('" +
               studio + "', 'l1', 'a1', 'g1', '/photos/photo-" + n + ".jpg', 'desktop-upload-" + studio + "-" +
               state_word + "-" + n + "', 'm-" + studio + "-" + n + "', 'photo-" + n + ".jpg', 10, '" + state_word +
               "', " + (state_word == "failed" ? "'refused'" : "NULL") + ", '2026-01-01T00:00:00.000Z');";
    }
    sql += "COMMIT;";
    exec_sql(state.store, sql);
}

// One failed journal operation of studio "s1".
inline void add_failed_operation(AppState& state, const std::string& key = "op-failed") {
    exec_sql(state.store,
             "INSERT INTO operations (studio_id, operation_key, method, path, body, edited_at, state, last_error) "
             "VALUES ('s1', '" + key + "', 'PATCH', '/v1/studio/galleries/g1', '{}', '2026-01-01T00:00:00.000Z', "
             "'failed', 'gone')");
}

}  // namespace qs::test
