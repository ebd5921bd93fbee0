// URL parsing and writing.
//
// `Parse` splits a URL into scheme, user information, host, path, query and fragment with the
// rules of RFC 3986 as applied by the common HTTP stacks: the scheme is lower-cased, a URL whose
// text after "scheme:" does not begin with "/" is opaque, user name and password are
// percent-decoded, the host keeps an IPv6 literal in brackets and carries the port
// ("[fe80::1]:554"), and the path is kept decoded (`path`) beside its original encoding
// (`raw_path`, set only when it differs from the default one). `URL::String` writes the URL
// back in its standard form, so that Parse followed by String returns the same text for every
// URL already in that form.
//
// Query texts are handled by `ParseQuery` and `Values::Encode`; `QueryEscape` and `PathEscape`
// encode single components.
//
// All types are plain values: a URL may be read from several threads at once, and functions
// here keep no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tamblo::platform::url {

// The user name and optional password of a URL, both decoded.
class Userinfo {
 public:
  // A user name without password ("user@").
  static Userinfo User(std::string username) { return Userinfo(std::move(username), {}); }
  // A user name with password ("user:password@"); the password may be empty.
  static Userinfo UserPassword(std::string username, std::string password) {
    return Userinfo(std::move(username), std::move(password));
  }

  const std::string& username() const { return username_; }
  // The password, empty when none is set.
  const std::string& password() const { return password_ ? *password_ : kEmpty; }
  bool has_password() const { return password_.has_value(); }

  // "user" or "user:password", each percent-encoded where needed ("@", ":", "/", "?", spaces
  // and non-ASCII bytes among others).
  std::string String() const;

  friend bool operator==(const Userinfo&, const Userinfo&) = default;

 private:
  Userinfo(std::string username, std::optional<std::string> password)
      : username_(std::move(username)), password_(std::move(password)) {}
  static inline const std::string kEmpty;
  std::string username_;
  std::optional<std::string> password_;  // absent: no ":" was given
};

// The key/value pairs of a query. Keys keep the order of their first appearance; the values of
// one key keep the order they were added in.
class Values {
 public:
  struct Entry {
    std::string key;
    std::vector<std::string> values;
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  // The first value of key, or empty.
  std::string Get(std::string_view key) const;
  // All values of key, or nullptr.
  const std::vector<std::string>* Find(std::string_view key) const;
  bool Has(std::string_view key) const { return Find(key) != nullptr; }
  // Replaces every value of key by value.
  void Set(std::string key, std::string value);
  // Appends value to the values of key.
  void Add(std::string key, std::string value);
  // Removes key with all its values.
  void Del(std::string_view key);

  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

  // "a=1&a=2&b=x+y": keys sorted (byte order), each key's values in their order, every key and
  // value query-escaped. Empty when there are no values.
  std::string Encode() const;

  friend bool operator==(const Values&, const Values&) = default;

 private:
  Entry* FindEntry(std::string_view key);
  std::vector<Entry> entries_;
};

// A parsed URL: [scheme:][//[userinfo@]host][/]path[?query][#fragment], or scheme:opaque[?query].
struct URL {
  std::string scheme;            // lower case
  std::string opaque;            // encoded text after "scheme:" when it does not start with "/"
  std::optional<Userinfo> user;  // absent when the URL has no "@" in its authority
  std::string host;              // "host" or "host:port"; IPv6 literals in brackets
  std::string path;              // decoded
  std::string raw_path;          // encoded path when it differs from the default encoding
  bool omit_host = false;        // "scheme:/path": an empty authority is not written
  bool force_query = false;      // a "?" with an empty query is written
  std::string raw_query;         // encoded, without "?"
  std::string fragment;          // decoded, without "#"
  std::string raw_fragment;      // encoded fragment when it differs from the default encoding

  // The URL in its standard form.
  std::string String() const;
  // Like String with the password, when one is set, replaced by "xxxxx"; for logs.
  std::string Redacted() const;
  // The host without port and without IPv6 brackets.
  std::string Hostname() const;
  // The port digits, or empty when the host has none.
  std::string Port() const;
  // The path in encoded form: raw_path when it is a valid encoding of path, else path escaped.
  std::string EscapedPath() const;
  // The fragment in encoded form, chosen like EscapedPath.
  std::string EscapedFragment() const;
  // The request target of an HTTP or RTSP request: the encoded path ("/" when empty) or the
  // opaque part, followed by "?" and the query when there is one.
  std::string RequestURI() const;
  // The query's values; malformed pairs are left out.
  Values Query() const;
  // True when the URL has a scheme.
  bool IsAbs() const { return !scheme.empty(); }

  // Sets path from its encoded form (keeping raw_path when the encoding is not the default one).
  Status SetEncodedPath(std::string_view encoded);

  friend bool operator==(const URL&, const URL&) = default;
};

// Parses an absolute or relative URL. Errors read `parse "<url>": <reason>`, the reason being
// for instance `invalid URL escape "%zz"`, `invalid port ":x" after host`, "missing protocol
// scheme" or "net/url: invalid userinfo"; a password in the quoted URL is masked.
Result<URL> Parse(std::string_view raw);

// ref resolved against base by RFC 3986 section 5.2 (dot segments removed, the result's path
// always absolute): "./api/x" against "https://h/v1/" gives "https://h/v1/api/x".
URL ResolveReference(const URL& base, const URL& ref);

// Parses "a=1&b=2": keys and values are query-unescaped ("+" is a space); pairs without "="
// get an empty value; empty pairs are skipped. Fails on the first malformed escape or on a ";"
// separator.
Result<Values> ParseQuery(std::string_view query);

// Escapes s for use as a query key or value (spaces become "+").
std::string QueryEscape(std::string_view s);
// Reverses QueryEscape; fails with `invalid URL escape "%.."` on a malformed escape.
Result<std::string> QueryUnescape(std::string_view s);
// Escapes s for use as one path segment ("/" is escaped too).
std::string PathEscape(std::string_view s);
// Reverses PathEscape ("+" stays "+").
Result<std::string> PathUnescape(std::string_view s);

// "host:port", or "[host]:port" when host contains ":" (IPv6); just the (bracketed) host when
// port is empty.
std::string JoinHostPort(std::string_view host, std::string_view port);

// The host and the port of an authority's host part; both views point into the text split.
struct HostPort {
  std::string_view host;
  std::optional<std::string_view> port;  // absent where the text names none
};
// Splits "host", "host:port", "[v6]" or "[v6]:port" (the port is any text after the one ":",
// possibly empty), removing the brackets. A bare IPv6 address ("fe80::1") is a host without a
// port. Text of no such form (stray brackets, text after "]" that is no ":port", a port with
// ":", "[" or "]") is a host without a port, kept whole.
HostPort SplitHostPort(std::string_view host_port);

// Where the password of the user information of address is, as [begin, end) byte offsets into
// the text, without parsing the rest; none when address has no authority ("scheme://...") or no
// non-empty password.
std::optional<std::pair<size_t, size_t>> PasswordSpan(std::string_view address);

}  // namespace tamblo::platform::url
