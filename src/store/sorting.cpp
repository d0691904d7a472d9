#include "store/sorting.hpp"

#include <unicode/icudataver.h>
#include <unicode/ucol.h>
#include <unicode/uloc.h>
#include <unicode/ustring.h>
#include <unicode/uversion.h>

#include <vector>

namespace nt::store {

struct SortCollator::Impl {
    UCollator* collator = nullptr;
    ~Impl() {
        if (collator)
            ucol_close(collator);
    }
};

namespace {

// The ICU locale id for a BCP 47 tag, or "" (root) when the tag does not parse whole.
std::string locale_for_tag(std::string_view tag) {
    if (tag.empty() || tag.size() > 100)
        return {};
    const std::string t(tag);
    char locale[ULOC_FULLNAME_CAPACITY];
    int32_t parsed = 0;
    UErrorCode status = U_ZERO_ERROR;
    uloc_forLanguageTag(t.c_str(), locale, sizeof locale, &parsed, &status);
    if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING ||
        parsed != static_cast<int32_t>(t.size()))
        return {};
    return locale;
}

UCollator* open_collator(const std::string& locale) {
    UErrorCode status = U_ZERO_ERROR;
    UCollator* c = ucol_open(locale.c_str(), &status);
    if (U_FAILURE(status)) {
        if (c)
            ucol_close(c);
        status = U_ZERO_ERROR;
        c = ucol_open("", &status);  // the root collation is built in
    }
    if (c) {
        status = U_ZERO_ERROR;
        ucol_setStrength(c, UCOL_SECONDARY);
    }
    return c;
}

}  // namespace

SortCollator::SortCollator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SortCollator::SortCollator(SortCollator&&) noexcept = default;
SortCollator& SortCollator::operator=(SortCollator&&) noexcept = default;
SortCollator::~SortCollator() = default;

SortCollator SortCollator::make(std::string_view language_tag) {
    auto impl = std::make_unique<Impl>();
    impl->collator = open_collator(locale_for_tag(language_tag));
    return SortCollator(std::move(impl));
}

std::optional<std::string> SortCollator::sort_key(std::string_view utf8) const {
    if (!impl_ || !impl_->collator)
        return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    UChar stack16[256];
    std::vector<UChar> heap16;
    UChar* text16 = stack16;
    int32_t len16 = 0;
    u_strFromUTF8(stack16, 256, &len16, utf8.data(), static_cast<int32_t>(utf8.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        status = U_ZERO_ERROR;
        heap16.resize(static_cast<std::size_t>(len16) + 1);
        u_strFromUTF8(heap16.data(), len16 + 1, &len16, utf8.data(),
                      static_cast<int32_t>(utf8.size()), &status);
        text16 = heap16.data();
    }
    if (U_FAILURE(status))
        return std::nullopt;  // invalid UTF-8

    std::string key(static_cast<std::size_t>(len16) * 2 + 16, '\0');
    int32_t need =
        ucol_getSortKey(impl_->collator, text16, len16, reinterpret_cast<uint8_t*>(key.data()),
                        static_cast<int32_t>(key.size()));
    if (need > static_cast<int32_t>(key.size())) {
        key.resize(static_cast<std::size_t>(need));
        need = ucol_getSortKey(impl_->collator, text16, len16,
                               reinterpret_cast<uint8_t*>(key.data()), need);
    }
    if (need <= 0)
        return std::nullopt;
    key.resize(static_cast<std::size_t>(need));
    return key;
}

std::optional<std::string> SortCollator::site_key(std::string_view domain) const {
    return sort_key(strip_www_prefix(domain));
}

std::string SortCollator::actual_locale() const {
    if (!impl_ || !impl_->collator)
        return "root";
    UErrorCode status = U_ZERO_ERROR;
    const char* loc = ucol_getLocaleByType(impl_->collator, ULOC_ACTUAL_LOCALE, &status);
    if (U_FAILURE(status) || !loc || !*loc)
        return "root";
    return loc;
}

const std::string& collation_data_version() {
    static const std::string version = [] {
        UVersionInfo uca;
        UErrorCode status = U_ZERO_ERROR;
        UCollator* root = ucol_open("", &status);
        char uca_text[U_MAX_VERSION_STRING_LENGTH] = "0";
        char coll_text[U_MAX_VERSION_STRING_LENGTH] = "0";
        if (root) {
            ucol_getUCAVersion(root, uca);
            u_versionToString(uca, uca_text);
            UVersionInfo coll;
            ucol_getVersion(root, coll);
            u_versionToString(coll, coll_text);
            ucol_close(root);
        }
        UVersionInfo data;
        status = U_ZERO_ERROR;
        u_getDataVersion(data, &status);
        char data_text[U_MAX_VERSION_STRING_LENGTH] = "0";
        if (U_SUCCESS(status))
            u_versionToString(data, data_text);
        return std::string("icu-") + data_text + "/uca-" + uca_text + "/coll-" + coll_text;
    }();
    return version;
}

std::string_view strip_www_prefix(std::string_view domain) {
    if (domain.size() >= 4 && (domain[0] | 0x20) == 'w' && (domain[1] | 0x20) == 'w' &&
        (domain[2] | 0x20) == 'w' && domain[3] == '.')
        return domain.substr(4);
    return domain;
}

}  // namespace nt::store
