#include "platform/url/url.h"

#include <algorithm>
#include <cctype>

#include "base/text.h"

namespace tamblo::platform::url {
namespace {

// Which part of a URL a text is escaped for; each part leaves a different set of reserved
// characters alone.
enum class Mode {
  kPath,
  kPathSegment,
  kHost,
  kZone,
  kUserPassword,
  kQueryComponent,
  kFragment,
};

bool IsAlnum(unsigned char c) {
  return ('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z') || ('0' <= c && c <= '9');
}

bool IsHex(unsigned char c) {
  return ('0' <= c && c <= '9') || ('a' <= c && c <= 'f') || ('A' <= c && c <= 'F');
}

int Unhex(unsigned char c) {
  if ('0' <= c && c <= '9') return c - '0';
  if ('a' <= c && c <= 'f') return c - 'a' + 10;
  if ('A' <= c && c <= 'F') return c - 'A' + 10;
  return 0;
}

// True when c is one of the characters of set.
bool In(unsigned char c, std::string_view set) {
  return c != 0 && set.find(static_cast<char>(c)) != std::string_view::npos;
}

bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsAlnum(c)) return false;
  // Sub-delimiters are allowed in a registered name; ":" and brackets belong to the port and
  // IPv6 forms; "<", ">" and '"' stay as they are so that parsing rejects them.
  if ((mode == Mode::kHost || mode == Mode::kZone) && In(c, "!$&'()*+,;=:[]<>\"")) return false;
  if (In(c, "-_.~")) return false;
  if (In(c, "$&+,/:;=?@")) {
    switch (mode) {
      case Mode::kPath:
        return c == '?';
      case Mode::kPathSegment:
        return c == '/' || c == ';' || c == ',' || c == '?';
      case Mode::kUserPassword:
        // ":" separates user and password, so it is escaped as well.
        return c == '@' || c == '/' || c == '?' || c == ':';
      case Mode::kQueryComponent:
        return true;
      case Mode::kFragment:
        return false;
      case Mode::kHost:
      case Mode::kZone:
        break;
    }
  }
  if (mode == Mode::kFragment && In(c, "!()*")) return false;
  return true;
}

std::string Escape(std::string_view s, Mode mode) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == ' ' && mode == Mode::kQueryComponent) {
      out.push_back('+');
    } else if (ShouldEscape(c, mode)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

Error EscapeError(std::string_view s) {
  return Error(fmt::format("invalid URL escape {}", text::Quote(s)));
}

Result<std::string> Unescape(std::string_view s, Mode mode) {
  // Validate first, so that a malformed text is reported before anything is decoded.
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return EscapeError(s.substr(i, 3));
      }
      // Escaped ASCII is not allowed in a host name, except "%25" that introduces an IPv6
      // zone; inside a zone only characters a host may hold (and the space) may be escaped.
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return EscapeError(s.substr(i, 3));
      }
      if (mode == Mode::kZone) {
        auto v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        if (s.substr(i, 3) != "%25" && v != ' ' && ShouldEscape(v, Mode::kHost)) {
          return EscapeError(s.substr(i, 3));
        }
      }
      i += 3;
      continue;
    }
    if ((mode == Mode::kHost || mode == Mode::kZone) && c < 0x80 && ShouldEscape(c, mode)) {
      return Error(fmt::format("invalid character {} in host name", text::Quote(s.substr(i, 1))));
    }
    ++i;
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      out.push_back(static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2])));
      i += 2;
    } else if (c == '+' && mode == Mode::kQueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// True when s may stand as the encoded form of its part: every byte is either allowed there
// unescaped or part of an escape.
bool ValidEncoded(std::string_view s, Mode mode) {
  return std::all_of(s.begin(), s.end(), [mode](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return In(c, "!$&'()*+,;=:@[]%") || !ShouldEscape(c, mode);
  });
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return '0' <= c && c <= '9'; });
}

bool ValidUserinfo(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return IsAlnum(c) || In(c, "-._:~!$&'()*+,;=%@");
  });
}

bool HasControlByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7f;
  });
}

// Splits "scheme:rest". No scheme (a character that cannot belong to one comes first) gives an
// empty scheme and the whole text.
Result<std::pair<std::string_view, std::string_view>> SplitScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    auto c = static_cast<unsigned char>(raw[i]);
    if (('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z')) continue;
    if (('0' <= c && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::pair{std::string_view(), raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error("missing protocol scheme");
      return std::pair{raw.substr(0, i), raw.substr(i + 1)};
    }
    break;
  }
  return std::pair{std::string_view(), raw};
}

Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Error("missing ']' in host");
    std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) {
      return Error(fmt::format("invalid port {} after host", text::Quote(colon_port)));
    }
    // An IPv6 zone ("%25eth0") may hold characters a host may not; decode it on its own.
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      TAMBLO_ASSIGN_OR_RETURN(std::string before, Unescape(host.substr(0, zone), Mode::kHost));
      TAMBLO_ASSIGN_OR_RETURN(std::string in_zone,
                              Unescape(host.substr(zone, close - zone), Mode::kZone));
      TAMBLO_ASSIGN_OR_RETURN(std::string after, Unescape(host.substr(close), Mode::kHost));
      return before + in_zone + after;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) {
      return Error(fmt::format("invalid port {} after host", text::Quote(colon_port)));
    }
  }
  return Unescape(host, Mode::kHost);
}

Status ParseAuthority(std::string_view authority, URL& u) {
  size_t at = authority.rfind('@');
  std::string_view host_part = at == std::string_view::npos ? authority : authority.substr(at + 1);
  TAMBLO_ASSIGN_OR_RETURN(u.host, ParseHost(host_part));
  if (at == std::string_view::npos) return OkStatus();
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return Error("net/url: invalid userinfo");
  size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) {
    TAMBLO_ASSIGN_OR_RETURN(std::string name, Unescape(userinfo, Mode::kUserPassword));
    u.user = Userinfo::User(std::move(name));
  } else {
    TAMBLO_ASSIGN_OR_RETURN(std::string name,
                            Unescape(userinfo.substr(0, colon), Mode::kUserPassword));
    TAMBLO_ASSIGN_OR_RETURN(std::string password,
                            Unescape(userinfo.substr(colon + 1), Mode::kUserPassword));
    u.user = Userinfo::UserPassword(std::move(name), std::move(password));
  }
  return OkStatus();
}

Status SetFragment(std::string_view encoded, URL& u) {
  TAMBLO_ASSIGN_OR_RETURN(u.fragment, Unescape(encoded, Mode::kFragment));
  u.raw_fragment = Escape(u.fragment, Mode::kFragment) == encoded ? "" : std::string(encoded);
  return OkStatus();
}

Result<URL> ParseWithoutFragment(std::string_view raw) {
  if (HasControlByte(raw)) return Error("net/url: invalid control character in URL");
  URL u;
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  TAMBLO_ASSIGN_OR_RETURN(auto split, SplitScheme(raw));
  u.scheme = text::ToLower(split.first);
  std::string_view rest = split.second;

  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      // A rootless path after a scheme is opaque ("mailto:a@b", "urn:x:y").
      u.opaque = std::string(rest);
      return u;
    }
    // "cache_object:foo/bar" would otherwise be taken for a relative path.
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Error("first path segment in URL cannot contain colon");
    }
  }

  if (rest.starts_with("//") && (!u.scheme.empty() || !rest.starts_with("///"))) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    TAMBLO_RETURN_IF_ERROR(ParseAuthority(authority, u));
  } else if (!u.scheme.empty() && rest.starts_with("/")) {
    u.omit_host = true;
  }
  TAMBLO_RETURN_IF_ERROR(u.SetEncodedPath(rest));
  return u;
}

// The URL for an error text, with a password in its authority masked, since parse errors end
// up in logs. The URL did not parse, so the user information is taken to reach up to the last
// "@" before any query or fragment; masking too much here costs nothing.
std::string MaskForError(std::string_view raw) {
  size_t start = raw.find("//");
  if (start == std::string_view::npos) return std::string(raw);
  start += 2;
  size_t end = raw.find_first_of("?#", start);
  if (end == std::string_view::npos) end = raw.size();
  size_t at = raw.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(raw);
  size_t colon = raw.substr(0, at).find(':', start);
  if (colon == std::string_view::npos) return std::string(raw);
  std::string out(raw.substr(0, colon + 1));
  out.append("xxxxx");
  out.append(raw.substr(at));
  return out;
}

Error ParseError(std::string_view raw, const Error& cause) {
  return errors::Errorf("parse {}: {}", text::Quote(MaskForError(raw)), cause);
}

std::string Write(const URL& u, bool redact) {
  std::string out;
  if (!u.scheme.empty()) {
    out.append(u.scheme).push_back(':');
  }
  if (!u.opaque.empty()) {
    out.append(u.opaque);
  } else {
    if (!u.scheme.empty() || !u.host.empty() || u.user) {
      if (!(u.omit_host && u.host.empty() && !u.user)) {
        if (!u.host.empty() || !u.path.empty() || u.user) out.append("//");
        if (u.user) {
          if (redact && u.user->has_password()) {
            out.append(Escape(u.user->username(), Mode::kUserPassword)).append(":xxxxx");
          } else {
            out.append(u.user->String());
          }
          out.push_back('@');
        }
        if (!u.host.empty()) out.append(Escape(u.host, Mode::kHost));
      }
    }
    std::string path = u.EscapedPath();
    if (!path.empty() && path[0] != '/' && !u.host.empty()) out.push_back('/');
    if (out.empty()) {
      // A relative path whose first segment holds ":" would read as a scheme.
      std::string_view segment = std::string_view(path).substr(0, path.find('/'));
      if (segment.find(':') != std::string_view::npos) out.append("./");
    }
    out.append(path);
  }
  if (u.force_query || !u.raw_query.empty()) {
    out.push_back('?');
    out.append(u.raw_query);
  }
  if (!u.fragment.empty()) {
    out.push_back('#');
    out.append(u.EscapedFragment());
  }
  return out;
}

}  // namespace

std::string Userinfo::String() const {
  std::string out = Escape(username_, Mode::kUserPassword);
  if (password_) {
    out.push_back(':');
    out.append(Escape(*password_, Mode::kUserPassword));
  }
  return out;
}

const std::vector<std::string>* Values::Find(std::string_view key) const {
  for (const Entry& e : entries_) {
    if (e.key == key) return &e.values;
  }
  return nullptr;
}

Values::Entry* Values::FindEntry(std::string_view key) {
  for (Entry& e : entries_) {
    if (e.key == key) return &e;
  }
  return nullptr;
}

std::string Values::Get(std::string_view key) const {
  const auto* values = Find(key);
  return values == nullptr || values->empty() ? std::string() : values->front();
}

void Values::Set(std::string key, std::string value) {
  if (Entry* e = FindEntry(key)) {
    e->values.assign(1, std::move(value));
  } else {
    entries_.push_back({std::move(key), {std::move(value)}});
  }
}

void Values::Add(std::string key, std::string value) {
  if (Entry* e = FindEntry(key)) {
    e->values.push_back(std::move(value));
  } else {
    entries_.push_back({std::move(key), {std::move(value)}});
  }
}

void Values::Del(std::string_view key) {
  std::erase_if(entries_, [&](const Entry& e) { return e.key == key; });
}

std::string Values::Encode() const {
  std::vector<const Entry*> sorted;
  sorted.reserve(entries_.size());
  for (const Entry& e : entries_) sorted.push_back(&e);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Entry* a, const Entry* b) { return a->key < b->key; });
  std::string out;
  for (const Entry* e : sorted) {
    std::string key = QueryEscape(e->key);
    for (const std::string& value : e->values) {
      if (!out.empty()) out.push_back('&');
      out.append(key).push_back('=');
      out.append(QueryEscape(value));
    }
  }
  return out;
}

std::string URL::String() const { return Write(*this, false); }

std::string URL::Redacted() const { return Write(*this, true); }

std::string URL::Hostname() const { return std::string(SplitHostPort(host).host); }

std::string URL::Port() const { return std::string(SplitHostPort(host).port.value_or("")); }

std::string URL::EscapedPath() const {
  if (!raw_path.empty() && ValidEncoded(raw_path, Mode::kPath)) {
    auto decoded = Unescape(raw_path, Mode::kPath);
    if (decoded && *decoded == path) return raw_path;
  }
  if (path == "*") return "*";
  return Escape(path, Mode::kPath);
}

std::string URL::EscapedFragment() const {
  if (!raw_fragment.empty() && ValidEncoded(raw_fragment, Mode::kFragment)) {
    auto decoded = Unescape(raw_fragment, Mode::kFragment);
    if (decoded && *decoded == fragment) return raw_fragment;
  }
  return Escape(fragment, Mode::kFragment);
}

std::string URL::RequestURI() const {
  std::string out = opaque;
  if (out.empty()) {
    out = EscapedPath();
    if (out.empty()) out = "/";
  } else if (out.starts_with("//")) {
    out = scheme + ":" + out;
  }
  if (force_query || !raw_query.empty()) {
    out.push_back('?');
    out.append(raw_query);
  }
  return out;
}

Values URL::Query() const {
  Values values;
  std::string_view rest = raw_query;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    auto value =
        QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    values.Add(std::move(*key), std::move(*value));
  }
  return values;
}

Status URL::SetEncodedPath(std::string_view encoded) {
  TAMBLO_ASSIGN_OR_RETURN(std::string decoded, Unescape(encoded, Mode::kPath));
  path = std::move(decoded);
  raw_path = Escape(path, Mode::kPath) == encoded ? "" : std::string(encoded);
  return OkStatus();
}

Result<URL> Parse(std::string_view raw) {
  size_t hash = raw.find('#');
  std::string_view without_fragment = raw.substr(0, hash);
  auto u = ParseWithoutFragment(without_fragment);
  if (!u) return ParseError(without_fragment, u.error());
  if (hash == std::string_view::npos) return u;
  std::string_view fragment = raw.substr(hash + 1);
  if (fragment.empty()) return u;
  if (auto st = SetFragment(fragment, *u); !st) return ParseError(raw, st.error());
  return u;
}

Result<Values> ParseQuery(std::string_view query) {
  Values values;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      return Error("invalid semicolon separator in query");
    }
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    TAMBLO_ASSIGN_OR_RETURN(std::string key, QueryUnescape(pair.substr(0, eq)));
    TAMBLO_ASSIGN_OR_RETURN(
        std::string value,
        QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1)));
    values.Add(std::move(key), std::move(value));
  }
  return values;
}

std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQueryComponent); }

Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Mode::kQueryComponent); }

std::string PathEscape(std::string_view s) { return Escape(s, Mode::kPathSegment); }

Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, Mode::kPathSegment); }

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  if (!port.empty()) out.append(":").append(port);
  return out;
}

HostPort SplitHostPort(std::string_view host_port) {
  const HostPort whole{.host = host_port};
  auto is_port = [](std::string_view port) { return port.find_first_of(":[]") == port.npos; };
  if (host_port.starts_with('[')) {
    size_t end = host_port.find(']');
    if (end == host_port.npos) return whole;
    std::string_view inside = host_port.substr(1, end - 1);
    std::string_view rest = host_port.substr(end + 1);
    if (inside.find('[') != inside.npos) return whole;
    if (rest.empty()) return {.host = inside};
    if (!rest.starts_with(':') || !is_port(rest.substr(1))) return whole;
    return {.host = inside, .port = rest.substr(1)};
  }
  if (host_port.find_first_of("[]") != host_port.npos) return whole;
  size_t colon = host_port.find(':');
  if (colon == host_port.npos || host_port.find(':', colon + 1) != host_port.npos) return whole;
  return {.host = host_port.substr(0, colon), .port = host_port.substr(colon + 1)};
}

namespace {

// RFC 3986 5.2.4 on an encoded path, with the result made absolute.
std::string RemoveDotSegments(std::string_view full) {
  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    size_t slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = found ? remaining.substr(0, slash) : remaining;
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      std::string rest = dst.substr(1);
      size_t index = rest.rfind('/');
      dst = "/";
      if (index == std::string::npos) {
        first = true;
      } else {
        dst += rest.substr(0, index);
      }
    } else {
      if (!first) dst += '/';
      dst.append(elem);
      first = false;
    }
  }
  if (elem == "." || elem == "..") dst += '/';
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

}  // namespace

URL ResolveReference(const URL& base, const URL& ref) {
  URL out = ref;
  if (ref.scheme.empty()) out.scheme = base.scheme;
  if (!ref.scheme.empty() || !ref.host.empty() || ref.user) {
    std::string path = ref.EscapedPath();
    (void)out.SetEncodedPath(path.empty() ? path : RemoveDotSegments(path));
    return out;
  }
  if (!ref.opaque.empty()) {
    out.user.reset();
    out.host.clear();
    out.path.clear();
    out.raw_path.clear();
    return out;
  }
  if (ref.path.empty() && !ref.force_query && ref.raw_query.empty()) {
    out.raw_query = base.raw_query;
    if (ref.fragment.empty()) {
      out.fragment = base.fragment;
      out.raw_fragment = base.raw_fragment;
    }
  }
  out.host = base.host;
  out.user = base.user;
  std::string ref_path = ref.EscapedPath();
  std::string full;
  if (ref_path.empty()) {
    full = base.EscapedPath();
  } else if (ref_path.front() != '/') {
    std::string b = base.EscapedPath();
    size_t cut = b.rfind('/');
    full = (cut == std::string::npos ? std::string() : b.substr(0, cut + 1)) + ref_path;
  } else {
    full = ref_path;
  }
  (void)out.SetEncodedPath(full.empty() ? std::string() : RemoveDotSegments(full));
  return out;
}

std::optional<std::pair<size_t, size_t>> PasswordSpan(std::string_view address) {
  size_t sep = address.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  if (!std::isalpha(static_cast<unsigned char>(address[0]))) return std::nullopt;
  for (size_t i = 1; i < sep; ++i) {
    unsigned char c = static_cast<unsigned char>(address[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  size_t authority = sep + 3;
  size_t authority_end = address.find_first_of("/?#", authority);
  if (authority_end == std::string_view::npos) authority_end = address.size();
  std::string_view auth = address.substr(authority, authority_end - authority);
  size_t at = auth.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  size_t colon = auth.substr(0, at).find(':');
  if (colon == std::string_view::npos || colon + 1 == at) return std::nullopt;  // none or empty
  return std::pair{authority + colon + 1, authority + at};
}

}  // namespace tamblo::platform::url
