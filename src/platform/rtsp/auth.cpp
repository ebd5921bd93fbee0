/*
 * Turns WWW-Authenticate values into challenges and builds the Authorization header that answers
 * one of them. Scanner walks a header value for ParseChallenges; Authenticator::New ranks the
 * resulting challenges and copies what it needs from the best, so the list need not outlive the
 * call. Each Authorization call fills a DigestInput, has DigestResponse hash it, and writes the
 * same nonce, count and uri into the header, because the server repeats the computation from what
 * it receives. The nonce count carries over from one call to the next.
 */
#include "platform/rtsp/auth.h"

#include <openssl/evp.h>

#include "base/random.h"
#include "base/text.h"
#include "platform/rtsp/internal.h"

namespace tamblo::platform::rtsp {

using text::EqualsIgnoreCase;

namespace {

Error BadChallenge(std::string_view value) {
  return errors::Errorf("{}: invalid WWW-Authenticate {}", ErrMalformed, text::Quote(value));
}

// Bytes from 0x80 up are rejected whether char is signed (negative, caught by the first
// comparison) or unsigned (caught by the second). '=' and ',' are not token characters, which is
// what makes Token stop at them.
bool IsTokenChar(char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

// A cursor over a challenge list.
struct Scanner {
  std::string_view s;
  size_t pos = 0;

  void SkipSpace() {
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
  }
  bool AtEnd() const { return pos >= s.size(); }
  // May return an empty view without moving pos; a caller that loops must check for that or it
  // would not advance.
  std::string_view Token() {
    size_t start = pos;
    while (pos < s.size() && IsTokenChar(s[pos])) ++pos;
    return s.substr(start, pos - start);
  }
  // A quoted string with backslash escapes, pos on the opening quote.
  std::optional<std::string> Quoted() {
    // On success pos is just past the closing quote. A value that ends before it, or right after a
    // backslash, gives nullopt.
    std::string out;
    ++pos;
    while (pos < s.size()) {
      char c = s[pos++];
      if (c == '"') return out;
      if (c == '\\') {
        if (pos >= s.size()) return std::nullopt;
        // The escaped character is taken as it is, so `\"` adds a quote instead of ending the
        // string.
        c = s[pos++];
      }
      out += c;
    }
    return std::nullopt;
  }
};

// High nibble first and lower case: 0xA3 becomes "a3". The case matters because DigestResponse
// hashes these digits again as text.
std::string Hex(const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

Result<std::string> HashHex(const EVP_MD* md, std::string_view data) {
  // Large enough for every EVP digest; len then holds the real size, 16 bytes for MD5 (32 digits)
  // or 32 for SHA-256 (64 digits).
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) {
    return errors::New("digest computation failed");
  }
  return Hex(out, len);
}

// Writes a quoted-string value with '"' and '\' escaped.
std::string QuoteParam(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

// The first match wins when a name is repeated. The view points into params and is valid only
// while this challenge lives unchanged.
std::optional<std::string_view> Challenge::Param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (EqualsIgnoreCase(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

// Each pass reads one item, and the character after its token decides what it is: with '=' it is a
// parameter of the last scheme, otherwise a new scheme. In `Digest realm="a", Basic realm="b"` the
// comma alone does not tell whether a parameter or a scheme follows.
Result<std::vector<Challenge>> ParseChallenges(std::string_view value) {
  std::vector<Challenge> out;
  Scanner sc{value};
  for (;;) {
    sc.SkipSpace();
    // Skips empty list elements, so leading, doubled and trailing commas are accepted.
    while (!sc.AtEnd() && sc.s[sc.pos] == ',') {
      ++sc.pos;
      sc.SkipSpace();
    }
    // The only successful way out of the loop; an empty value gives an empty list, not an error.
    if (sc.AtEnd()) break;
    std::string_view token = sc.Token();
    if (token.empty()) return BadChallenge(value);
    sc.SkipSpace();
    if (!sc.AtEnd() && sc.s[sc.pos] == '=') {
      // A parameter of the challenge in progress.
      if (out.empty()) return BadChallenge(value);
      ++sc.pos;
      sc.SkipSpace();
      std::string val;
      if (!sc.AtEnd() && sc.s[sc.pos] == '"') {
        auto q = sc.Quoted();
        if (!q) return BadChallenge(value);
        val = std::move(*q);
      } else {
        val = std::string(sc.Token());
      }
      out.back().params.emplace_back(std::string(token), std::move(val));
    } else {
      // A new scheme. A token68 form ("Basic abc==") is kept as a nameless parameter.
      out.push_back(Challenge{std::string(token), {}});
      // Looks ahead for a token68 and returns here if there is none. "abc==" followed by the end
      // or a comma qualifies; in `realm="x"` a quote follows the '=', so the cursor goes back and
      // the next pass reads realm as a parameter.
      size_t save = sc.pos;
      std::string_view t68 = sc.Token();
      size_t eqs = sc.pos;
      while (sc.pos < sc.s.size() && sc.s[sc.pos] == '=') ++sc.pos;
      size_t peek = sc.pos;
      sc.SkipSpace();
      if (!t68.empty() && peek > eqs && (sc.AtEnd() || sc.s[sc.pos] == ',')) {
        out.back().params.emplace_back("", std::string(sc.s.substr(save, peek - save)));
      } else if (!t68.empty() && peek == eqs && (sc.AtEnd() || sc.s[sc.pos] == ',')) {
        out.back().params.emplace_back("", std::string(t68));
      } else {
        // The first parameter follows the scheme without a comma.
        sc.pos = save;
        // Skips the separator check below, which would reject the parameter that follows the
        // scheme after only a space.
        continue;
      }
    }
    sc.SkipSpace();
    if (!sc.AtEnd() && sc.s[sc.pos] != ',') return BadChallenge(value);
  }
  return out;
}

Result<std::vector<Challenge>> ParseChallenges(const Headers& headers) {
  std::vector<Challenge> out;
  for (auto v : headers.GetAll("WWW-Authenticate")) {
    // One malformed header fails the whole answer, even if others parsed.
    TAMBLO_ASSIGN_OR_RETURN(auto some, ParseChallenges(v));
    for (auto& c : some) out.push_back(std::move(c));
  }
  return out;
}

std::string BasicAuthorization(std::string_view user, std::string_view password) {
  std::string plain = fmt::format("{}:{}", user, password);
  // Base64 needs 4 characters per started group of 3 bytes, and EVP_EncodeBlock adds a terminating
  // NUL. For 19 bytes that is 4 * 7 + 1 = 29; the resize below drops the NUL and leaves 28.
  std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size()));
  out.resize(static_cast<size_t>(n));
  return "Basic " + out;
}

Result<std::string> DigestResponse(const DigestInput& in) {
  std::string alg = text::ToUpper(in.algorithm);
  const EVP_MD* md = nullptr;
  bool sess = false;
  if (alg == "MD5" || alg == "MD5-SESS") {
    md = EVP_md5();
    sess = alg == "MD5-SESS";
  } else if (alg == "SHA-256" || alg == "SHA-256-SESS") {
    md = EVP_sha256();
    sess = alg == "SHA-256-SESS";
  } else {
    return errors::Errorf("unsupported digest algorithm {}", text::Quote(in.algorithm));
  }
  // "auth-int" also hashes the message body, which DigestInput does not carry.
  if (!in.qop.empty() && in.qop != "auth") {
    return errors::Errorf("unsupported digest qop {}", text::Quote(in.qop));
  }
  TAMBLO_ASSIGN_OR_RETURN(std::string ha1,
                          HashHex(md, fmt::format("{}:{}:{}", in.user, in.realm, in.password)));
  // The session variants hash the hex text of the first result again, together with nonce and
  // cnonce.
  if (sess) {
    TAMBLO_ASSIGN_OR_RETURN(ha1, HashHex(md, fmt::format("{}:{}:{}", ha1, in.nonce, in.cnonce)));
  }
  TAMBLO_ASSIGN_OR_RETURN(std::string ha2, HashHex(md, fmt::format("{}:{}", in.method, in.uri)));
  if (in.qop.empty()) return HashHex(md, fmt::format("{}:{}:{}", ha1, in.nonce, ha2));
  // The count is hashed as eight hex digits, 1 as "00000001", and must match the nc parameter
  // written by Authorization.
  return HashHex(md, fmt::format("{}:{}:{:08x}:{}:{}:{}", ha1, in.nonce, in.nonce_count, in.cnonce,
                                 in.qop, ha2));
}

Result<Authenticator> Authenticator::New(std::string user, std::string password,
                                         const std::vector<Challenge>& challenges,
                                         std::function<std::string()> cnonce_source) {
  // Rank: Digest SHA-256, Digest MD5, Basic.
  const Challenge* best = nullptr;
  // Only a higher rank replaces the choice, so unsupported challenges (rank 0) are never taken and
  // the first of equals wins.
  int best_rank = 0;
  for (const auto& c : challenges) {
    int rank = 0;
    if (EqualsIgnoreCase(c.scheme, "Digest")) {
      if (!c.Param("realm") || !c.Param("nonce")) continue;
      std::string alg = text::ToUpper(c.Param("algorithm").value_or("MD5"));
      std::string qop = text::ToLower(c.Param("qop").value_or(""));
      // No qop at all is acceptable. Otherwise the list must contain "auth": "auth,auth-int"
      // passes, "auth-int" alone does not.
      bool qop_ok = qop.empty();
      for (auto q : internal::Split(qop, ',')) qop_ok |= text::TrimSpace(q) == "auth";
      if (!qop_ok) continue;
      if (alg == "SHA-256" || alg == "SHA-256-SESS") {
        rank = 3;
      } else if (alg == "MD5" || alg == "MD5-SESS") {
        rank = 2;
      }
    } else if (EqualsIgnoreCase(c.scheme, "Basic")) {
      rank = 1;
    }
    if (rank > best_rank) {
      best = &c;
      best_rank = rank;
    }
  }
  if (best == nullptr) return errors::New("no supported authentication scheme offered");

  Authenticator a;
  a.user_ = std::move(user);
  a.password_ = std::move(password);
  a.cnonce_source_ = cnonce_source ? std::move(cnonce_source) : [] { return random::Hex(8); };
  if (best_rank == 1) return a;
  a.digest_ = true;
  // Ranking passed over Digest challenges without realm or nonce, so both values are present here.
  a.realm_ = std::string(*best->Param("realm"));
  a.nonce_ = std::string(*best->Param("nonce"));
  a.opaque_ = std::string(best->Param("opaque").value_or(""));
  if (auto alg = best->Param("algorithm")) a.algorithm_ = std::string(*alg);
  std::string qop = text::ToLower(best->Param("qop").value_or(""));
  for (auto q : internal::Split(qop, ',')) {
    if (text::TrimSpace(q) == "auth") a.qop_ = "auth";
  }
  return a;
}

Result<std::string> Authenticator::Authorization(std::string_view method, std::string_view uri) {
  if (!digest_) return BasicAuthorization(user_, password_);
  DigestInput in;
  in.user = user_;
  in.password = password_;
  in.realm = realm_;
  in.nonce = nonce_;
  in.algorithm = algorithm_.value_or("MD5");
  in.qop = qop_;
  // Incremented before use, so the first request carries 1. The number is used up even if the
  // computation then fails.
  in.nonce_count = ++nonce_count_;
  in.method = std::string(method);
  in.uri = std::string(uri);
  bool sess = text::HasSuffix(text::ToUpper(in.algorithm), "-SESS");
  // Drawn once per call and kept in `in`, so the hash and the header use the same value.
  if (!qop_.empty() || sess) in.cnonce = cnonce_source_();
  TAMBLO_ASSIGN_OR_RETURN(std::string response, DigestResponse(in));

  std::string out =
      fmt::format("Digest username={}, realm={}, nonce={}, uri={}, response={}", QuoteParam(user_),
                  QuoteParam(realm_), QuoteParam(nonce_), QuoteParam(uri), QuoteParam(response));
  if (algorithm_) out += ", algorithm=" + *algorithm_;
  if (!opaque_.empty()) out += ", opaque=" + QuoteParam(opaque_);
  if (!qop_.empty()) {
    out +=
        fmt::format(", qop={}, nc={:08x}, cnonce={}", qop_, in.nonce_count, QuoteParam(in.cnonce));
  }
  return out;
}

}  // namespace tamblo::platform::rtsp
