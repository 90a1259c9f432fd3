/*
 * Registers a SuperNode's public key with the SuperLink and returns the node ID it assigns.
 * RegisterSuperNodeKey runs the whole path: it reads the key file, turns its OpenSSH line into
 * PEM, wraps that in a one-field protobuf message, sends it over TLS with basic credentials and
 * decodes the reply. The key is read and checked before the request is sent, so a bad file fails
 * without touching the network. The functions keep no state between calls; the small readers
 * consume a string_view from the front and report bad input by their result.
 */
#include "flower/control_api.h"

#include <openssl/evp.h>

#include <array>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "util/file.h"
#include "util/json.h"
#include "util/logger.h"
#include "util/strings.h"

namespace corvane::flower {
namespace {

constexpr std::string_view kKeyType = "ecdsa-sha2-nistp384";
constexpr std::string_view kCurve = "nistp384";
constexpr size_t kPointBytes = 97;  // 0x04, then X and Y of 48 bytes each

// SubjectPublicKeyInfo up to the point: SEQUENCE { SEQUENCE { id-ecPublicKey,
// secp384r1 }, BIT STRING (no unused bits) of the uncompressed point }.
constexpr std::array<unsigned char, 23> kSPKIPrefix = {
    0x30, 0x76, 0x30, 0x10, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02,
    0x01, 0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x22, 0x03, 0x62, 0x00};

// What the message of a refusal may show of a reply's body.
constexpr size_t kShownBody = 200;

Result<std::string> DecodeBase64(std::string_view text) {
  // Base64 with padding comes in whole groups of four characters, each giving up to three bytes,
  // which is also how the buffer below is sized.
  if (text.empty() || text.size() % 4 != 0) return Error("not base64");
  std::string out(text.size() / 4 * 3, '\0');
  // EVP_DecodeBlock decodes padding as zero bytes and counts them in its result: "TQ==" gives n =
  // 3, and taking off the two trailing '=' leaves the single byte "M".
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return Error("not base64");
  size_t padding = 0;
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++padding;
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

std::string EncodeBase64(std::string_view bytes) {
  // The extra byte is for the NUL that EVP_EncodeBlock writes after the text but leaves out of its
  // count: 120 bytes need room for 161 and give n = 160, to which the string is then cut.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// One SSH wire-format string (a 32-bit big-endian length, then the bytes).
bool ReadSSHString(std::string_view& blob, std::string_view* out) {
  // On failure neither argument is changed. On success `out` is a view into the caller's bytes and
  // must not outlive them.
  if (blob.size() < 4) return false;
  uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(blob[i]);
  // The size is known to be at least 4 here, so the subtraction cannot wrap, whereas 4 + n could
  // where size_t has 32 bits.
  if (blob.size() - 4 < n) return false;
  *out = blob.substr(4, n);
  blob.remove_prefix(4 + n);
  return true;
}

// Writes seven bits at a time, lowest first, with the high bit set on each byte but the last: 215
// becomes 0xd7 0x01. Zero still takes one byte.
void AppendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// The reverse of AppendVarint: 0xd7 0x01 gives 0x57 + (1 << 7) = 215. It takes at most ten bytes
// (shifts 0 to 63) and fails when the input or that limit ends before a byte without the high bit.
// Bytes read before a failure stay consumed.
bool ReadVarint(std::string_view& in, uint64_t* v) {
  *v = 0;
  for (int shift = 0; shift < 64 && !in.empty(); shift += 7) {
    auto byte = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    *v |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

// The node_id of a RegisterNodeResponse (`optional uint64 node_id = 1`);
// fields of later versions are skipped.
Result<uint64_t> DecodeNodeID(std::string_view in) {
  // Zero stands for "not seen yet", so a reply without the field and one that carries a zero ID
  // both end as "no node ID".
  uint64_t id = 0;
  while (!in.empty()) {
    uint64_t tag = 0;
    if (!ReadVarint(in, &tag)) return Error("a truncated field");
    uint64_t value = 0;
    switch (tag & 7) {
      case 0:
        if (!ReadVarint(in, &value)) return Error("a truncated field");
        // The tag holds the field number above its three wire-type bits: the bytes 0x08 0x2a are
        // field 1 as a varint and give ID 42. If the field is repeated, the last one wins.
        if (tag >> 3 == 1) id = value;
        break;
      // Wire types 1 and 5 are fixed values of eight and four bytes.
      case 1:
      case 5: {
        size_t n = (tag & 7) == 1 ? 8 : 4;
        if (in.size() < n) return Error("a truncated field");
        in.remove_prefix(n);
        break;
      }
      case 2:
        // The length is compared as 64 bits before it is narrowed to size_t, so an oversized one
        // is refused rather than cut down.
        if (!ReadVarint(in, &value) || in.size() < value) return Error("a truncated field");
        in.remove_prefix(static_cast<size_t>(value));
        break;
      // The length of such a field is not known here, so nothing after it could be read reliably.
      default:
        return Error(fmt::format("an unknown wire type {}", tag & 7));
    }
  }
  if (id == 0) return Error("no node ID");
  return id;
}

// `text` on one line, short, escaped, and without `secret`.
std::string Shown(std::string_view text, std::string_view secret) {
  std::string s(TrimSpace(text.substr(0, kShownBody)));
  if (!secret.empty()) {
    for (size_t at = s.find(secret); at != std::string::npos; at = s.find(secret, at)) {
      s.replace(at, secret.size(), "***");
    }
  }
  return EscapeForLog(s) + (text.size() > kShownBody ? "..." : "");
}

// Flower's own words for a refusal: {"detail": ...} over HTTP, or the
// public message of its error record.
std::string FlowerReason(const std::string& body) {
  // An empty result means "no reason found", and the caller then falls back to the raw body.
  // "detail" is tried first, and a value that is not a string is passed over.
  auto v = json::DecodeFirst(body);
  if (!v.ok() || !v->is_object()) return "";
  for (const char* key : {"detail", "public_message"}) {
    auto it = v->find(key);
    if (it != v->end() && it->is_string()) return it->get<std::string>();
  }
  return "";
}

}  // namespace

Result<std::string> PublicKeyPEM(std::string_view line) {
  line = TrimSpace(line);
  size_t space = line.find(' ');
  if (space == std::string_view::npos || line.substr(0, space) != kKeyType) {
    return Error(fmt::format("not an OpenSSH {} public key", kKeyType));
  }
  std::string_view encoded = line.substr(space + 1);
  encoded = encoded.substr(0, encoded.find(' '));  // the comment is not the key
  auto blob = DecodeBase64(encoded);
  if (!blob.ok()) return Error(fmt::format("the {} key is not base64", kKeyType));
  // The views below point into `blob`, which has to stay alive until the point is copied into
  // `der`.
  std::string_view rest = blob.value();
  std::string_view type, curve, point;
  // The reads run left to right, each taking its string off `rest`, so their order is the order in
  // the key: type, curve, point. The size test must stay ahead of point.front(), which is
  // undefined on an empty view.
  if (!ReadSSHString(rest, &type) || !ReadSSHString(rest, &curve) || !ReadSSHString(rest, &point) ||
      !rest.empty() || type != kKeyType || curve != kCurve || point.size() != kPointBytes ||
      point.front() != 0x04) {
    return Error(fmt::format("a malformed {} key", kKeyType));
  }
  // The lengths inside the prefix are fixed, so it fits only the 97-byte point checked above. 23 +
  // 97 = 120 bytes of DER make 160 base64 characters, split below into lines of 64, 64 and 32.
  std::string der(kSPKIPrefix.begin(), kSPKIPrefix.end());
  der.append(point);
  const std::string b64 = EncodeBase64(der);
  std::string pem = "-----BEGIN PUBLIC KEY-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
  pem += "-----END PUBLIC KEY-----\n";
  return pem;
}

std::string RegisterNodeRequestBody(std::string_view publicKeyPEM) {
  std::string out(1, '\x0a');  // field 1, length-delimited
  AppendVarint(out, publicKeyPEM.size());
  out.append(publicKeyPEM);
  return out;
}

Result<uint64_t> ReadRegisterNodeReply(const http::ClientReply& reply, std::string_view secret) {
  // This status is handled before the body is looked at, and its own error code lets a caller tell
  // refused credentials from other failures.
  if (reply.status == 401) {
    return Error("the server node's front refused the proxy secret (HTTP 401)",
                 ErrorCode::kPermission);
  }
  if (reply.status < 200 || reply.status > 299) {
    // A reason in Flower's JSON form is taken as the SuperLink's own answer; without one the
    // message names only the front and quotes the start of the body.
    const std::string reason = FlowerReason(reply.body);
    if (!reason.empty()) {
      return Error(fmt::format("the SuperLink refused the key (HTTP {}): {}", reply.status,
                               Shown(reason, secret)));
    }
    const std::string body = Shown(reply.body, secret);
    return Error(fmt::format("HTTP {} from the server node's front{}{}", reply.status,
                             body.empty() ? "" : ": ", body));
  }
  auto id = DecodeNodeID(reply.body);
  if (!id.ok()) return Error::Wrap("the SuperLink's reply to the key", id.error());
  return id;
}

Result<uint64_t> RegisterSuperNodeKey(const ControlConnection& connection, const SuperNodeKey& key,
                                      std::chrono::milliseconds timeout) {
  auto line = ReadFile(key.publicFile);
  if (!line.ok()) return line.error();
  auto pem = PublicKeyPEM(line.value());
  if (!pem.ok()) return Error::Wrap(key.publicFile, pem.error());
  http::ClientRequest req;
  req.host = connection.host;
  req.port = connection.port;
  req.target = kRegisterNodePath;
  req.caFile = connection.caFile;
  req.timeout = timeout;
  req.headers.emplace("Content-Type", "application/protobuf");
  req.headers.emplace("Accept", "application/protobuf");
  req.headers.emplace("Authorization",
                      "Basic " + EncodeBase64(connection.user + ":" + connection.secret));
  req.body = RegisterNodeRequestBody(pem.value());
  auto reply = http::SendOverTLS(req);
  // Only a failure to get a reply ends here; a reply with an HTTP error status goes on to
  // ReadRegisterNodeReply.
  if (!reply.ok()) return reply.error();
  return ReadRegisterNodeReply(reply.value(), connection.secret);
}

}  // namespace corvane::flower
