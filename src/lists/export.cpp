/*
 * Builds the file names a list is saved under. A title goes through cleaning, cutting and a
 * device-name check, in that order, and an id goes through list_slug; both end with the extension
 * added.
 */
#include "lists/export.hpp"

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "lists/bundle.hpp"
#include "records/list_file_records.hpp"
#include "store/tags.hpp"

namespace nt::lists {

namespace {

// The first 64 characters; a cut may leave a joiner or half a flag that only made sense
// with what followed, so those go again.
std::string cut_name(std::string name) {
    std::string cut = take_first_chars(name, 64);
    if (cut.size() != name.size())
        cut = store::remove_invisible_chars(cut);
    return cut;
}

void drop_final_dots_and_spaces(std::string& name) {
    while (!name.empty() && (name.back() == '.' || name.back() == ' '))
        name.pop_back();
}

// The head test also makes substr(3) valid, because it fails for anything shorter than three
// characters. Superscript digits take two bytes in UTF-8, so the one-byte test misses them and
// they are compared whole.
bool is_device_stem(std::string_view stem) {
    const std::string lower = ascii_lowercase(stem);
    if (lower == "con" || lower == "prn" || lower == "aux" || lower == "nul")
        return true;
    const std::string_view head = std::string_view(lower).substr(0, 3);
    if (head != "com" && head != "lpt")
        return false;
    const std::string_view rest = std::string_view(lower).substr(3);
    if (rest.size() == 1)
        return rest[0] >= '0' && rest[0] <= '9';
    // The superscript digits one, two and three.
    return rest == "\u00B9" || rest == "\u00B2" || rest == "\u00B3";
}

}  // namespace

std::string list_file_name_from_name(std::string_view name) {
    // The length test keeps size() - 5 from wrapping round. "Songs.NTAC" becomes "Songs", and a
    // bare ".ntac" ends up as "list".
    if (name.size() > 4 && equals_ignoring_ascii_case(name.substr(name.size() - 5), ".ntac"))
        name.remove_suffix(5);
    std::string out = records::sanitize_file_name(store::remove_invisible_chars(name));
    std::size_t lead = 0;
    // Decoded rather than stepped by bytes, since white space outside ASCII takes several.
    while (lead < out.size()) {
        const auto d = utf8::decode_next(out, lead);
        if (!d.valid || !is_white_space(d.scalar))
            break;
        lead += d.length;
    }
    out.erase(0, lead);
    out = cut_name(std::move(out));
    drop_final_dots_and_spaces(out);
    if (out.empty())
        out = "list";
    const std::size_t dot = out.find('.');
    std::size_t stem_end = dot == std::string::npos ? out.size() : dot;
    std::size_t bare_end = stem_end;
    while (bare_end > 0 && out[bare_end - 1] == ' ')
        --bare_end;
    // The stem ends at the first dot, less any spaces before it: "con.txt" gives "con" and becomes
    // "con-list.txt.ntac".
    if (is_device_stem(std::string_view(out).substr(0, bare_end))) {
        out.insert(bare_end, "-list");
        // The five added characters can push the name past 64, and the new cut can end on a dot or
        // space.
        out = cut_name(std::move(out));
        drop_final_dots_and_spaces(out);
    }
    return out + ".ntac";
}

std::string list_file_name_from_id(std::string_view id) {
    std::string slug = list_slug(id);
    if (slug.empty())
        slug = "list";
    return slug + ".ntac";
}

}  // namespace nt::lists
