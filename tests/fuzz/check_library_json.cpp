// A library JSON copy from outside: check_library_json refuses it with one problem or gives
// a tidied document, and a tidied document written out again passes the check unchanged.
// The check reads on the fast path, whole and piece by piece, and checks each bookmark as it
// passes when the collections and tags come first; the check that reads with the tree
// reader alone, and checks once the whole document is read, must come to the same answer,
// and so must the check for the verdict alone, which drops each bookmark once checked.

#include <cstddef>
#include <cstdint>

#include "core/json_read.hpp"
#include "fuzz_target.hpp"
#include "library_io/json_check.hpp"

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    const auto text = nt::fuzz::as_text(data, size);
    const auto tree = nt::library_io::check_library_json_by_tree(text);
    const auto same_preview = [&](const auto& preview) {
        if (!tree)
            return !preview && preview.error() == tree.error();
        return preview && preview->bookmarks == tree->bookmarks.size() &&
               preview->collections == tree->collections.size() &&
               preview->tags == tree->tags.size() && preview->exported_at == tree->exported_at;
    };
    {
        const auto old = nt::json::detail::set_fast_pieces({0, 32});
        const auto piecewise = nt::library_io::check_library_json(text);
        const auto preview = nt::library_io::check_library_json_preview(text);
        nt::json::detail::set_fast_pieces(old);
        NT_FUZZ_CHECK(piecewise == tree);
        NT_FUZZ_CHECK(same_preview(preview));
    }
    NT_FUZZ_CHECK(same_preview(nt::library_io::check_library_json_preview(text)));
    auto checked = nt::library_io::check_library_json(text);
    NT_FUZZ_CHECK(checked == tree);
    if (!checked)
        return;
    std::string written = nt::records::write_library_json(*checked);
    nt::records::finish_json_text_with_newline(written);
    auto again = nt::library_io::check_library_json(written);
    NT_FUZZ_CHECK(again.has_value());
    NT_FUZZ_CHECK(*again == *checked);
}
