#pragma once

// Readers of the XML answers of the bucket requests (list, create, list parts, complete),
// and the body of a CompleteMultipartUpload request. Each takes the whole answer text.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nt::backup {

struct ListedObject {
    std::string key;
    std::optional<std::string> etag;
    std::uint64_t size = 0;
    std::optional<std::chrono::system_clock::time_point> modified;
};

struct ListObjectsPage {
    std::vector<ListedObject> objects;
    std::optional<std::string> next_token;
};

// A ListObjectsV2 result; keys percent-decoded (with "+" as a space, as the service
// writes them) when the document's EncodingType is "url". Nothing when it does not read.
std::optional<ListObjectsPage> read_list_objects_page(std::string_view xml);

// The UploadId of a CreateMultipartUpload result; nothing when missing or empty.
std::optional<std::string> read_upload_id(std::string_view xml);

struct ListedPart {
    std::uint32_t number = 0;
    std::string etag;
    std::uint64_t size = 0;
};

struct ListPartsPage {
    std::vector<ListedPart> parts;
    bool truncated = false;
    std::optional<std::uint64_t> next_marker;
};

// A ListParts result. Nothing when it does not read, or says it is truncated without a
// next marker (or with 0).
std::optional<ListPartsPage> read_list_parts_page(std::string_view xml);

// The error code when a CompleteMultipartUpload answer with a success status is an error
// document.
std::optional<std::string> read_complete_error(std::string_view body);

struct CompletedPart {
    std::uint32_t number = 0;
    std::string etag;
};
std::string complete_upload_body(const std::vector<CompletedPart>& parts);

}  // namespace nt::backup
