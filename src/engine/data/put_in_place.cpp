#include "engine/data/put_in_place.hpp"

#include <fmt/format.h>

#include "engine/data/part_file.hpp"
#include "platform/dirfs.hpp"

namespace ostrand {

Result<void> rename_part_into_place(const Place& from, const Place& to) {
    auto where = [&] { return fmt::format("cannot rename {} to {}", from.shown.string(), to.shown.string()); };
    if (from.name.empty() || from.name == ".") return fail(Error::msg("rename source has no name").context(where()));
    if (to.name.empty() || to.name == ".") return fail(Error::msg("rename destination has no name").context(where()));
    return with_context(rename_at(*from.dir, from.name, *to.dir, to.name), where());
}

Result<void> put_in_place(const Place& part, const Place& dest, const FileMeta& checked,
                          const std::function<void()>& renamed) {
    // A link put there after this look is replaced by the rename, never written through.
    OST_TRY(refuse_link_at(dest));
    if (!still_names_at(*part.dir, part.name, checked))
        return failf("{} was replaced while the file arrived, so it was not kept", part.shown.string());
    OST_TRY(rename_part_into_place(part, dest));
    if (renamed) renamed();
    if (!still_names_at(*dest.dir, dest.name, checked))
        return failf("{} was replaced as it was put in place", dest.shown.string());
    return {};
}

}  // namespace ostrand
