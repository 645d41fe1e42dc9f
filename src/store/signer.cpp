// SigV4: canonical request, string to sign, derived signing key, Authorization header.
#include "store/signer.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <new>

#include "store/endpoint.h"
#include "text/ascii.h"
#include "text/hex.h"

namespace store {

namespace {

// Opens both the string to sign and the Authorization header.
constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";
constexpr std::string_view kService = "s3";
constexpr std::string_view kScopeTerminator = "aws4_request";

std::string toHex(const unsigned char* bytes, std::size_t size) {
  std::string hex;
  hex.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    text::appendHex(hex, bytes[i]);
  }
  return hex;
}

// libcrypto's SHA-256 and HMAC fail only when they cannot allocate.
void require(bool succeeded) {
  if (!succeeded) {
    throw std::bad_alloc();
  }
}

using Digest = std::array<unsigned char, 32>;

// Returns the 32 raw bytes, not hex, because signingKeySignature feeds them in as the next key.
Digest hmacSha256(std::string_view key, std::string_view message) {
  Digest digest{};
  unsigned int length = 0;
  const unsigned char* done = HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
                                   reinterpret_cast<const unsigned char*>(message.data()),
                                   message.size(), digest.data(), &length);
  require(done != nullptr);
  return digest;
}

// A view into `digest`, which must outlive it. The size is explicit since a digest may contain
// zero bytes.
std::string_view asText(const Digest& digest) {
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

// Zeros go on the left, so 7 at width 2 gives "07"; a longer number is written whole.
void appendPadded(std::string& out, long value, std::size_t width) {
  const std::string digits = std::to_string(value);
  out.append(width > digits.size() ? width - digits.size() : 0, '0');
  out += digits;
}

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

// Leading and trailing blanks dropped, every inner run of blanks written as one space.
std::string normalisedValue(std::string_view value) {
  std::string out;
  bool pendingBlank = false;
  for (const char c : value) {
    if (isBlank(c)) {
      // Stays false while nothing has been written, which drops leading blanks. A trailing run
      // sets it, but no character follows to write the space: " a  b " becomes "a b".
      pendingBlank = !out.empty();
      continue;
    }
    if (pendingBlank) {
      out += ' ';
      pendingBlank = false;
    }
    out += c;
  }
  return out;
}

// Both strings are built in one pass over the same sorted list, so they name the same headers in
// the same order.
struct CanonicalHeaders {
  std::string block;        // "name:value\n" per distinct name, sorted by name
  std::string signedNames;  // "name;name;..."
};

// Headers of the same name are joined into one entry, their values separated by commas.
CanonicalHeaders canonicalHeaders(const Headers& headers) {
  Headers normalised;
  normalised.reserve(headers.size());
  for (const Header& header : headers) {
    normalised.push_back({text::asciiLowerCase(header.name), normalisedValue(header.value)});
  }
  // Sorting puts equal names side by side, so a look at the previous header finds duplicates;
  // stability keeps their values in the order given.
  std::stable_sort(normalised.begin(), normalised.end(),
                   [](const Header& a, const Header& b) { return a.name < b.name; });
  CanonicalHeaders canonical;
  for (std::size_t i = 0; i < normalised.size(); ++i) {
    const Header& header = normalised[i];
    if (i > 0 && normalised[i - 1].name == header.name) {
      // Overwrites the newline that ended the previous value: "x:1\n" followed by another x of 2
      // becomes "x:1,2\n".
      canonical.block.back() = ',';
    } else {
      canonical.signedNames += (i > 0 ? ";" : "") + header.name;
      canonical.block += header.name + ':';
    }
    canonical.block += header.value + '\n';
  }
  return canonical;
}

// Each HMAC result is the key of the next step, which binds the signing key to one date, region
// and service. The order is fixed by SigV4, and `date` and `region` must equal those in the
// credential scope.
std::string signingKeySignature(std::string_view secretKey, std::string_view date,
                                std::string_view region, std::string_view stringToSign) {
  const Digest dateKey = hmacSha256("AWS4" + std::string(secretKey), date);
  const Digest regionKey = hmacSha256(asText(dateKey), region);
  const Digest serviceKey = hmacSha256(asText(regionKey), kService);
  const Digest signingKey = hmacSha256(asText(serviceKey), kScopeTerminator);
  const Digest signature = hmacSha256(asText(signingKey), stringToSign);
  return toHex(signature.data(), signature.size());
}

}  // namespace

void Sha256::ContextDeleter::operator()(evp_md_ctx_st* context) const {
  EVP_MD_CTX_free(context);
}

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  require(context_ != nullptr);
  require(EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) == 1);
}

void Sha256::update(std::string_view bytes) {
  require(EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) == 1);
}

std::string Sha256::finishHex() {
  Digest digest{};
  unsigned int length = 0;
  require(EVP_DigestFinal_ex(context_.get(), digest.data(), &length) == 1);
  // A finished context takes no more data until it is initialised again; this lets the same object
  // hash another input from the start.
  require(EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) == 1);
  return toHex(digest.data(), length);
}

std::string sha256Hex(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.finishHex();
}

std::string amzDate(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // floor rounds towards the past even before 1970, so the time within the day below is never
  // negative.
  const auto second = floor<seconds>(time);
  const auto day = floor<days>(second);
  const year_month_day date{day};
  const hh_mm_ss clock{second - day};
  std::string stamp;
  // The fixed widths give, for 7:08:09 UTC on 5 March 2024, "20240305T070809Z"; signRequest relies
  // on the first eight characters being the date.
  appendPadded(stamp, static_cast<int>(date.year()), 4);
  appendPadded(stamp, static_cast<unsigned>(date.month()), 2);
  appendPadded(stamp, static_cast<unsigned>(date.day()), 2);
  stamp += 'T';
  appendPadded(stamp, clock.hours().count(), 2);
  appendPadded(stamp, clock.minutes().count(), 2);
  appendPadded(stamp, static_cast<long>(clock.seconds().count()), 2);
  stamp += 'Z';
  return stamp;
}

std::string canonicalQuery(const std::vector<std::pair<std::string, std::string>>& parameters) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(parameters.size());
  for (const auto& [name, value] : parameters) {
    encoded.emplace_back(encodeQueryComponent(name), encodeQueryComponent(value));
  }
  // Sorted after encoding, because SigV4 orders parameters by their encoded form. Equal names are
  // ordered by value.
  std::sort(encoded.begin(), encoded.end());
  std::string query;
  for (const auto& [name, value] : encoded) {
    // An empty value keeps its "=". That also makes `query` non-empty after the first pair, so
    // each later one gets its "&".
    query += (query.empty() ? "" : "&") + name + '=' + value;
  }
  return query;
}

// Signs every header already in `headers` plus the two added here, so the list must be complete
// before the call and the signed values must be sent unchanged. Calling it again on the same list
// would join two dates into one signed value.
void signRequest(const Credentials& credentials, const SignedRequestParts& parts,
                 Headers& headers) {
  headers.push_back({"x-amz-date", std::string(parts.amzDate)});
  headers.push_back({"x-amz-content-sha256", std::string(parts.payloadHash)});
  const CanonicalHeaders canonical = canonicalHeaders(headers);

  std::string request;
  // Path and query enter as given and must match what is sent. The header block already ends in a
  // newline, so the one added here leaves the blank line the format requires before the signed
  // names.
  for (std::string_view piece :
       {parts.method, parts.path, parts.query, std::string_view(canonical.block),
        std::string_view(canonical.signedNames)}) {
    request.append(piece).append("\n");
  }
  // The last part takes no newline; one more byte would change the hash.
  request.append(parts.payloadHash);

  // Cut from the same text as the x-amz-date header, so the scope cannot name another day.
  const std::string_view date = parts.amzDate.substr(0, 8);
  std::string scope(date);
  // Gives for example "20240305/us-east-1/s3/aws4_request".
  scope.append("/")
      .append(parts.region)
      .append("/")
      .append(kService)
      .append("/")
      .append(kScopeTerminator);
  std::string stringToSign(kAlgorithm);
  stringToSign.append("\n").append(parts.amzDate).append("\n").append(scope).append("\n");
  // The canonical request enters only as its hash, which ties the signature to the method, path,
  // query, headers and payload hash.
  stringToSign.append(sha256Hex(request));

  std::string authorization(kAlgorithm);
  authorization.append(" Credential=").append(credentials.accessKey).append("/").append(scope);
  authorization.append(",SignedHeaders=").append(canonical.signedNames);
  authorization.append(",Signature=")
      .append(signingKeySignature(credentials.secretKey, date, parts.region, stringToSign));
  // Added last, since the signature cannot cover the header that carries it.
  headers.push_back({"Authorization", std::move(authorization)});
}

}  // namespace store
