#pragma once

#include <string>
#include <vector>

#include "store.h"

namespace qs::test {

// The first column of every row that `sql` gives, "NULL" for a null; a
// database error fails the calling test and gives no rows.
std::vector<std::string> column_texts(store::Store& store, const std::string& sql);

}  // namespace qs::test
