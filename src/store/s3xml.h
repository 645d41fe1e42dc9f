// The XML bodies of the S3 calls the client makes: multipart upload, bucket location, listings.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result/result.h"
#include "store/object_info.h"

namespace store {

// The UploadId of an InitiateMultipartUploadResult; an error when the body is not such a document
// or the id is missing or empty.
Result<std::string> parseUploadId(std::string_view body);

// The CompleteMultipartUpload document for parts given as (part number, ETag as the server sent
// it, quotes included), in the order given.
std::string completeMultipartBody(const std::vector<std::pair<int, std::string>>& parts);

// The CreateBucketConfiguration document that asks for a bucket in `region`.
std::string createBucketBody(std::string_view region);

// The text of a GetBucketLocation answer's LocationConstraint, possibly empty; an error when the
// body is not such a document.
Result<std::string> parseBucketLocation(std::string_view body);

// The bucket names of a ListAllMyBucketsResult, in the answer's order.
Result<std::vector<std::string>> parseBucketNames(std::string_view body);

// The keys and next continuation token of a ListBucketResult (ListObjectsV2). Keys are decoded
// ("+" a blank, %XX a byte) when, and only when, its EncodingType is "url"; a key that cannot be
// decoded goes to badlyEncodedKeys as sent. A truncated page without a next token is an error.
Result<ObjectPage> parseObjectPage(std::string_view body);

// The versions and delete markers of a ListVersionsResult, in the answer's order, and, when it is
// truncated, the markers of the next page: the key and version id of its last entry. Keys are
// decoded when its EncodingType is "url". A truncated page without entries, or a badly encoded
// key, is an error.
Result<VersionPage> parseVersionPage(std::string_view body);

// The Status of a VersioningConfiguration ("Enabled", "Suspended"); empty for a bucket whose
// versioning was never set.
Result<std::string> parseVersioningStatus(std::string_view body);

}  // namespace store
