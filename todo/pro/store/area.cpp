/*
 * Gives each area of the store one check for a present database, to run before any work, and
 * builders that turn a name and an index kind into a table column.
 */
#include "todo/pro/store/area.h"

#include <fmt/format.h>

#include "todo/pro/store/store.h"

namespace kyv::todo::pro::store::detail {

using db::Column;
using db::IndexKind;

Status Area::Ready() const {
    if (!db_) return fail(std::string(kNotInitialized));
    return ok();
}

Column Text(std::string name, IndexKind idx) { return Column{std::move(name), "text", false, "", false, false, idx}; }
Column Sized(std::string name, int size, IndexKind idx) {
    return Column{std::move(name), fmt::format("varchar({})", size), false, "", false, false, idx};
}
Column Int(std::string name, IndexKind idx) { return Column{std::move(name), "integer", false, "", false, false, idx}; }
Column When(std::string name, IndexKind idx) { return Column{std::move(name), "datetime", false, "", false, false, idx}; }
Column AutoID() { return Column{"id", "integer", false, "", true, true, IndexKind::None}; }
// Sets the fifth field as AutoID does but leaves the sixth, which AutoID alone sets, at false; the
// caller picks the type, and no index is requested.
Column TextKey(std::string name, std::string type) { return Column{std::move(name), std::move(type), false, "", true, false, IndexKind::None}; }

}  // namespace kyv::todo::pro::store::detail
