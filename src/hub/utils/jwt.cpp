/*
 * Issues and checks HS256-signed JSON Web Tokens for this installation. Both directions get their
 * key from LocalSigningKey, which prefers the JWT_SECRET variable, then the key file in the given
 * folder, and creates that file when it is missing. GenerateLocalJWT signs the encoded header and
 * claims and appends the signature; VerifyLocalJWT splits the text again, recomputes the signature
 * and only then judges the claims. The two agree only while the key stays the same, so changing
 * the variable or deleting the file invalidates tokens issued earlier.
 */
#include "hub/utils/jwt.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/base64.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/random.h"
#include "base/text.h"
#include "hub/logger/logger.h"

namespace tamblo::utils {
namespace {

namespace fs = std::filesystem;

constexpr char kSecretVariable[] = "JWT_SECRET";
constexpr size_t kGeneratedKeyBytes = 32;

// ---- base64url without padding ----

std::string Base64URLEncode(std::string_view in) { return base64::Encode(in, base64::Alphabet::kURL); }

// Decodes the unpadded form strictly: no padding, no foreign characters, unused bits zero (so
// each byte string has exactly one text).
bool Base64URLDecode(std::string_view in, std::string& out) {
  auto bytes = base64::Decode(in, {.alphabet = base64::Alphabet::kURL,
                                   .padding = base64::Padding::kNone,
                                   .skip_line_breaks = false});
  if (!bytes) return false;
  out = *std::move(bytes);
  return true;
}

// ---- signing ----

Result<std::string> HmacSHA256(std::string_view key, std::string_view data) {
  // The result is the raw 32-byte digest, not hex. The key is used as the text it is stored as,
  // without decoding it first.
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac,
           &mac_len) == nullptr) {
    return Error("failed to sign token: HMAC-SHA256 failed");
  }
  return std::string(reinterpret_cast<const char*>(mac), mac_len);
}

// Rounds down to whole seconds, so 1700.9 becomes 1700 and an issue time never lies ahead of the
// clock.
int64_t UnixSeconds(Time t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// ---- the installation's key file ----

Error FileError(std::string_view what, const fs::path& path, int err) {
  return Error(fmt::format("{} {}: {}", what, path.string(), std::strerror(err)));
}

// The key stored at path (surrounding white space removed); sets missing and returns an empty
// text when there is no file.
Result<std::string> ReadKeyFile(const fs::path& path, bool& missing) {
  missing = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a file that does not exist counts as missing. A permission or other failure is returned
    // as an error, so that an unreadable key does not lead to a new one being made.
    if (errno == ENOENT) {
      missing = true;
      return std::string();
    }
    return FileError("failed to open signing key file", path, errno);
  }
  Result<std::string> content = tamblo::fs::ReadAll(fd, path.string());
  ::close(fd);
  if (!content) {
    return FileError("failed to read signing key file", path, tamblo::fs::ErrnoOf(content.error()));
  }
  // Trimming removes the line feed that CreateKeyFile writes, and likewise one left by an editor.
  // A file with nothing else in it is an error; it is neither replaced nor used for signing.
  std::string key(text::TrimSpace(*content));
  if (key.empty()) return Error(fmt::format("signing key file {} is empty", path.string()));
  return key;
}

// write may take only part of the data, so the rest is offered again. A return of zero counts as
// failure, which keeps the loop from spinning without progress.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Creates path with a new random key, all or nothing: the key is written to a private temporary
// file that is then linked to its name, which fails when another caller made the file first.
// Sets created when this call made the file.
Status CreateKeyFile(const fs::path& path, bool& created) {
  created = false;
  // The temporary file is placed in the same folder because a hard link cannot cross file systems.
  // The random part keeps concurrent callers from sharing one file.
  const fs::path temp =
      path.parent_path() / fmt::format(".{}.{}.tmp", path.filename().string(), random::Hex(8));
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return FileError("failed to create signing key file", temp, errno);
  const std::string key = random::Hex(kGeneratedKeyBytes) + "\n";
  // The mode given to open is reduced by the umask, so fchmod sets exactly 0600. The fsync comes
  // before the link, so the final name is not given to a key whose content has yet to reach the
  // disk.
  bool ok = ::fchmod(fd, 0600) == 0 && WriteAll(fd, key) && ::fsync(fd) == 0;
  // close and unlink may overwrite errno, so the cause is kept first.
  int err = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(temp.c_str());
    return FileError("failed to write signing key file", temp, err);
  }
  // link refuses an existing name, where rename would replace it and invalidate a key another
  // caller may already be using. EEXIST is therefore a success with created left false.
  if (::link(temp.c_str(), path.c_str()) == 0) {
    created = true;
  } else if (errno != EEXIST) {
    err = errno;
    ::unlink(temp.c_str());
    return FileError("failed to create signing key file", path, err);
  }
  ::unlink(temp.c_str());
  return OkStatus();
}

// Builds the first two token parts, which are exactly the bytes that get signed. For example, an
// iat of 1000 and a lifetime count of 3600 give an exp of 4600.
std::string SigningInput(std::string_view subject, int64_t iat) {
  json::Value header = {{"alg", "HS256"}, {"typ", "JWT"}};
  json::Value claims = {
      {"sub", subject},
      {"iat", iat},
      {"exp", iat + kLocalTokenLifetime.count()},
  };
  return Base64URLEncode(json::Marshal(header)) + "." + Base64URLEncode(json::Marshal(claims));
}

// The JSON object of one token part, or a discarded value.
nlohmann::json DecodePart(std::string_view part) {
  std::string raw;
  if (!Base64URLDecode(part, raw)) return nlohmann::json(nlohmann::json::value_t::discarded);
  // Parsing reports bad input through a discarded value, not an exception. Valid JSON that is not
  // an object, such as a number or an array, is treated the same way, so callers may use find on
  // the result.
  nlohmann::json value = nlohmann::json::parse(raw, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return nlohmann::json(nlohmann::json::value_t::discarded);
  return value;
}

}  // namespace

Result<SigningKey> LocalSigningKey(const fs::path& dir) {
  // A variable that is set but empty counts as unset. Its value is used as it stands, without the
  // trimming applied to the file.
  if (const char* secret = std::getenv(kSecretVariable); secret != nullptr && *secret) {
    return SigningKey{.secret = secret, .from_environment = true};
  }
  const fs::path path = dir / kSigningKeyFileName;
  bool missing = false;
  TAMBLO_ASSIGN_OR_RETURN(std::string key, ReadKeyFile(path, missing));
  if (!missing) return SigningKey{.secret = std::move(key)};

  bool created = false;
  TAMBLO_RETURN_IF_ERROR(CreateKeyFile(path, created));
  if (created) {
    logger::Info("jwt_util", "Created the installation's signing key at {}", path.string());
  }
  // Read back what is stored, whether this call or a concurrent one made it.
  TAMBLO_ASSIGN_OR_RETURN(key, ReadKeyFile(path, missing));
  // The file vanished between creation and reading; this is reported, not retried.
  if (missing) return FileError("failed to open signing key file", path, ENOENT);
  return SigningKey{.secret = std::move(key)};
}

Result<std::string> GenerateLocalJWT(std::string_view subject, const fs::path& key_dir,
                                     const Clock& clock) {
  TAMBLO_ASSIGN_OR_RETURN(SigningKey key, LocalSigningKey(key_dir));
  if (!key.from_environment) {
    logger::Warning("jwt_util", "JWT_SECRET is not set, using the installation's signing key");
  }
  const std::string input = SigningInput(subject, UnixSeconds(clock.Now()));
  TAMBLO_ASSIGN_OR_RETURN(std::string signature, HmacSHA256(key.secret, input));
  return input + "." + Base64URLEncode(signature);
}

Result<std::string> VerifyLocalJWT(std::string_view token, const fs::path& key_dir,
                                   const Clock& clock) {
  const size_t first = token.find('.');
  // Without a first dot the second search is skipped, since npos + 1 would wrap to 0 and search
  // from the start. In "a.b.c" the dots are at 1 and 3, and a further dot is refused.
  const size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return errors::Errorf("{}: token contains an invalid number of segments", ErrTokenMalformed);
  }
  // The signature is checked over the text as received, so the order and spacing of the JSON
  // members do not matter.
  const std::string_view input = token.substr(0, second);
  nlohmann::json header = DecodePart(token.substr(0, first));
  if (header.is_discarded()) {
    return errors::Errorf("{}: could not decode the header", ErrTokenMalformed);
  }
  nlohmann::json claims = DecodePart(token.substr(first + 1, second - first - 1));
  if (claims.is_discarded()) {
    return errors::Errorf("{}: could not decode the claims", ErrTokenMalformed);
  }
  std::string signature;
  if (!Base64URLDecode(token.substr(second + 1), signature)) {
    return errors::Errorf("{}: could not decode the signature", ErrTokenMalformed);
  }
  // The algorithm is fixed here and not chosen by the token: a header naming "none" or another
  // method is refused before the key is even loaded.
  auto alg = header.find("alg");
  if (alg == header.end() || !alg->is_string() || alg->get<std::string>() != "HS256") {
    std::string name = alg != header.end() && alg->is_string() ? alg->get<std::string>() : "";
    return errors::Errorf("{}: unexpected signing method {}", ErrTokenUnverifiable,
                          text::Quote(name));
  }

  TAMBLO_ASSIGN_OR_RETURN(SigningKey key, LocalSigningKey(key_dir));
  TAMBLO_ASSIGN_OR_RETURN(std::string expected, HmacSHA256(key.secret, input));
  // The lengths are compared first because CRYPTO_memcmp reads the same number of bytes from both
  // sides. It takes the same time wherever the first difference lies, so timing does not reveal
  // how much of a signature matched.
  if (signature.size() != expected.size() ||
      CRYPTO_memcmp(signature.data(), expected.data(), expected.size()) != 0) {
    return ErrTokenSignatureInvalid;
  }

  auto exp = claims.find("exp");
  if (exp == claims.end() || !exp->is_number()) {
    return errors::Errorf("{}: exp is missing", ErrTokenInvalidClaims);
  }
  const double now = std::chrono::duration<double>(clock.Now().time_since_epoch()).count();
  // The clock keeps its fraction and the limit is exclusive: with exp 100, a token passes at 99.9
  // and has expired at 100.0.
  if (!(now < exp->get<double>())) return ErrTokenExpired;
  auto sub = claims.find("sub");
  // An empty subject counts as missing, so a successful result is a non-empty text.
  if (sub == claims.end() || !sub->is_string() || sub->get<std::string>().empty()) {
    return errors::Errorf("{}: sub is missing", ErrTokenInvalidClaims);
  }
  return sub->get<std::string>();
}

}  // namespace tamblo::utils
