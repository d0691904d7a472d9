#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nt::store {

// A collator for one sort language: the root collation tailored for the language, strength
// secondary (letters and accents count, case does not). A tag that is no language
// identifier, or one no collator exists for, gives the root collation.
class SortCollator {
  public:
    static SortCollator make(std::string_view language_tag);

    SortCollator(SortCollator&&) noexcept;
    SortCollator& operator=(SortCollator&&) noexcept;
    ~SortCollator();

    // The binary sort key of the whole text; comparing keys as bytes gives the collation
    // order. Nothing when the text is not valid UTF-8.
    std::optional<std::string> sort_key(std::string_view utf8) const;
    // The key of a domain without a leading "www." (in any ASCII case).
    std::optional<std::string> site_key(std::string_view domain) const;

    // The locale the collator actually uses ("root" for the root collation).
    std::string actual_locale() const;

  private:
    struct Impl;
    explicit SortCollator(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Names the collation data this build makes its keys with; stored keys made with other
// data are recomputed once.
const std::string& collation_data_version();

// Drops a leading "www." compared without ASCII case.
std::string_view strip_www_prefix(std::string_view domain);

}  // namespace nt::store
