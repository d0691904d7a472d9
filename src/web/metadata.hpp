#pragma once

// What a page says about itself (title, description, picture, icon, site name), the icon
// address of the favicon service, and the short meta refresh some pages redirect with.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/json_write.hpp"
#include "core/url/url.hpp"

namespace nt::web {

struct PageMetadata {
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::optional<std::string> image_url;
    std::optional<std::string> favicon_url;
    std::optional<std::string> site_name;
    std::string domain;
    friend bool operator==(const PageMetadata&, const PageMetadata&) = default;
};

// The host of the absolute URL in lower case without one leading "www."; "unknown" when the
// text is no absolute URL or has no host.
std::string domain_of_url(std::string_view link);

// The favicon service's host, a setting of the build.
std::string_view favicon_service_host();

// The starting record of every metadata fetch: the domain and the favicon service's icon
// address for it.
PageMetadata metadata_with_favicon_service(std::string_view link);

// A page parsed once, for the refresh and for the fields.
class ParsedHtml {
  public:
    explicit ParsedHtml(std::string_view html);
    ~ParsedHtml();
    ParsedHtml(const ParsedHtml&) = delete;
    ParsedHtml& operator=(const ParsedHtml&) = delete;
    struct Document;
    const Document& document() const { return *document_; }

  private:
    std::unique_ptr<Document> document_;
};

// The address of a meta refresh of at most 10 seconds to an http or https address. From
// the text, the page is scanned tag by tag without building its tree (memory stays near
// the text's size); from a parsed page, its tree decides.
std::optional<std::string> find_meta_refresh_target(std::string_view html, const url::Url& page);
std::optional<std::string> find_meta_refresh_target(const ParsedHtml& html, const url::Url& page);

// The longest title and description kept from a page, in characters (Unicode scalar
// values); a longer one is cut after that many, at a character boundary.
inline constexpr std::size_t k_most_title_chars = 2'000;
inline constexpr std::size_t k_most_description_chars = 4'000;

// Fills title, description, site name, picture and icon from the page; `domain` stays;
// title and description are cut to the lengths above.
void parse_page_metadata(std::string_view html, const url::Url& page, PageMetadata& metadata);
void parse_page_metadata(const ParsedHtml& html, const url::Url& page, PageMetadata& metadata);

// White space runs become single spaces; more than 60 characters are cut and end in "…".
std::optional<std::string> clean_site_name(std::string_view text);

// The link resolved against the page, when it is an http or https address.
std::optional<std::string> resolve_http_link(const url::Url& page, std::string_view link);

// The picture address a JSON-LD value names, walked without recursion.
std::optional<std::string> json_ld_image(const nlohmann::json& value);

// The largest size of an icon link's sizes attribute ("any" is 512, "32x32" is 32).
std::optional<std::uint32_t> parse_icon_sizes(std::string_view sizes);

// Writes the member "metadata" of the object being written.
void serialize_page_metadata_field(json::JsonWriter& writer, const PageMetadata& metadata);

// The metadata object as serialize_page_metadata_field writes it (a link preview keeps it
// as text); none when the text is not such an object.
std::optional<PageMetadata> read_page_metadata_json(std::string_view text);

// The HTML with element nesting cut at `limit` open elements: start tags deeper than that
// are left out (their content stays), as browsers flatten such trees; tags keep only their
// first html::k_most_attributes attributes, so that the tree costs time in proportion to
// the text. Returns the text unchanged (into `storage` only when something was cut).
std::string_view cut_deep_nesting(std::string_view html, std::string& storage,
                                  std::size_t limit = 512);

}  // namespace nt::web
