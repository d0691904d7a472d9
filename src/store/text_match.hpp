#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nt::store {

// Folded text: every character by its full lower-case mapping, then "ё" as "е" and the
// final sigma as "σ". No accent stripping or normalisation. Nothing when the input is not
// valid UTF-8.
std::optional<std::string> fold_text(std::string_view utf8);

// The compiled form of a search query: either up to 16 literal case variants that are
// looked for as they are, or the folded query matched against folded text.
class TextMatcher {
  public:
    // Nothing when the query is not valid UTF-8.
    static std::optional<TextMatcher> build(std::string_view query);

    // Nothing when the text is not valid UTF-8.
    std::optional<bool> matches(std::string_view text) const;

    bool uses_variants() const { return !variants_.empty(); }
    const std::vector<std::string>& variants() const { return variants_; }

  private:
    std::vector<std::string> variants_;  // empty: folded path
    std::string folded_;
    // The variants are the query's ASCII letters in either case, and nothing else.
    bool ascii_ = false;
};

inline constexpr std::size_t k_max_match_variants = 16;

// Whether `text` holds `needle` byte for byte, in time linear in the text's length whatever
// the two hold (a long run of one character in both is where a plain search takes the
// product of their lengths).
bool holds_bytes(std::string_view text, std::string_view needle);

}  // namespace nt::store
