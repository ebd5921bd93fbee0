#include "hub/logger/redact.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <numeric>
#include <set>
#include <vector>

#include "base/json.h"
#include "base/text.h"

namespace tamblo::logger {
namespace {

// The member names whose values are secrets, lower-case.
constexpr std::array<std::string_view, 24> kSensitiveKeys = {
    "password",
    "newpassword",
    "oldpassword",
    "currentpassword",
    "confirmpassword",
    "accesstoken",
    "refreshtoken",
    "token",
    "idtoken",
    "localaccesstoken",
    "sourcetoken",
    "firebasetoken",
    "huaweitoken",
    "appletoken",
    "credential",
    "secret",
    "clientsecret",
    "apikey",
    "fullkey",
    "authorization",
    "x-amz-signature",
    "x-amz-credential",
    "x-amz-security-token",
    "signature",
};

// Records of the cloud WebSocket protocol end with this byte.
constexpr char kRecordSeparator = '\x1e';

// JSON nested deeper than this is not taken apart (it comes back unchanged, like any text that
// is not JSON). The limit bounds the recursion of parsing, walking and encoding to a few
// hundred KiB of stack; real bodies nest a few levels.
constexpr int kMaxJSONDepth = 1000;

// The text masks can, in contrived texts, uncover a match for one another; they are applied
// until the text no longer changes, at most this many rounds.
constexpr int kMaxRounds = 8;

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// White space as the URL masks understand it: tab, line feed, form feed, carriage return, space.
bool IsSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// True when text has lower_literal at pos, ignoring the letter case of text.
bool HasAtCI(std::string_view text, size_t pos, std::string_view lower_literal) {
  if (pos + lower_literal.size() > text.size()) return false;
  for (size_t i = 0; i < lower_literal.size(); ++i) {
    if (Lower(text[pos + i]) != lower_literal[i]) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// JSON with number literals kept as written.

struct Node {
  enum class Kind : uint8_t { kNull, kTrue, kFalse, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  std::string text;                // number literal, or decoded string
  std::vector<Node> items;         // array elements, or object member values
  std::vector<std::string> names;  // object member names (sorted, unique), parallel to items
};

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  // Parses s as exactly one JSON value with optional white space around it.
  bool ParseDocument(Node* out) {
    SkipSpace();
    if (!ParseValue(out, 0)) return false;
    SkipSpace();
    return pos_ == s_.size();
  }

 private:
  bool AtEnd() const { return pos_ >= s_.size(); }
  char Peek() const { return s_[pos_]; }

  void SkipSpace() {
    while (!AtEnd() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r')) {
      ++pos_;
    }
  }

  bool Literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool ParseValue(Node* out, int depth) {
    if (AtEnd()) return false;
    switch (Peek()) {
      case '{':
        return ParseObject(out, depth + 1);
      case '[':
        return ParseArray(out, depth + 1);
      case '"':
        out->kind = Node::Kind::kString;
        return ParseString(&out->text);
      case 't':
        out->kind = Node::Kind::kTrue;
        return Literal("true");
      case 'f':
        out->kind = Node::Kind::kFalse;
        return Literal("false");
      case 'n':
        out->kind = Node::Kind::kNull;
        return Literal("null");
      default:
        out->kind = Node::Kind::kNumber;
        return ParseNumber(&out->text);
    }
  }

  bool ParseNumber(std::string* out) {
    auto digit = [&] { return !AtEnd() && Peek() >= '0' && Peek() <= '9'; };
    size_t start = pos_;
    if (!AtEnd() && Peek() == '-') ++pos_;
    if (!digit()) return false;
    if (Peek() == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    if (!AtEnd() && Peek() == '.') {
      ++pos_;
      if (!digit()) return false;
      while (digit()) ++pos_;
    }
    if (!AtEnd() && (Peek() == 'e' || Peek() == 'E')) {
      ++pos_;
      if (!AtEnd() && (Peek() == '+' || Peek() == '-')) ++pos_;
      if (!digit()) return false;
      while (digit()) ++pos_;
    }
    out->assign(s_.substr(start, pos_ - start));
    return true;
  }

  // Four hex digits at pos_, or -1.
  int Hex4() {
    if (pos_ + 4 > s_.size()) return -1;
    int v = 0;
    for (size_t i = 0; i < 4; ++i) {
      char c = s_[pos_ + i];
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    pos_ += 4;
    return v;
  }

  // Decodes a string; invalid UTF-8 bytes and unpaired surrogates become U+FFFD.
  bool ParseString(std::string* out) {
    ++pos_;  // opening quote
    out->clear();
    while (true) {
      if (AtEnd()) return false;
      unsigned char c = static_cast<unsigned char>(Peek());
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        ++pos_;
        if (AtEnd()) return false;
        char e = Peek();
        ++pos_;
        switch (e) {
          case '"':
            *out += '"';
            break;
          case '\\':
            *out += '\\';
            break;
          case '/':
            *out += '/';
            break;
          case 'b':
            *out += '\b';
            break;
          case 'f':
            *out += '\f';
            break;
          case 'n':
            *out += '\n';
            break;
          case 'r':
            *out += '\r';
            break;
          case 't':
            *out += '\t';
            break;
          case 'u': {
            int r = Hex4();
            if (r < 0) return false;
            if (r >= 0xD800 && r < 0xE000) {
              // A high surrogate followed by an escaped low one makes one rune.
              if (r < 0xDC00 && s_.substr(pos_, 2) == "\\u") {
                size_t save = pos_;
                pos_ += 2;
                int low = Hex4();
                if (low >= 0xDC00 && low < 0xE000) {
                  text::AppendRune(
                      *out, 0x10000 + ((char32_t(r) - 0xD800) << 10) + (char32_t(low) - 0xDC00));
                  break;
                }
                pos_ = save;
              }
              r = 0xFFFD;
            }
            text::AppendRune(*out, static_cast<char32_t>(r));
            break;
          }
          default:
            return false;
        }
        continue;
      }
      size_t n = json::UTF8SequenceLength(s_.substr(pos_));
      if (n == 0) {
        text::AppendRune(*out, 0xFFFD);
        ++pos_;
      } else {
        out->append(s_.substr(pos_, n));
        pos_ += n;
      }
    }
  }

  bool ParseArray(Node* out, int depth) {
    if (depth > kMaxJSONDepth) return false;
    out->kind = Node::Kind::kArray;
    ++pos_;
    SkipSpace();
    if (!AtEnd() && Peek() == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      SkipSpace();
      out->items.emplace_back();
      if (!ParseValue(&out->items.back(), depth)) return false;
      SkipSpace();
      if (AtEnd()) return false;
      if (Peek() == ',') {
        ++pos_;
        continue;
      }
      if (Peek() == ']') {
        ++pos_;
        return true;
      }
      return false;
    }
  }

  bool ParseObject(Node* out, int depth) {
    if (depth > kMaxJSONDepth) return false;
    out->kind = Node::Kind::kObject;
    ++pos_;
    SkipSpace();
    std::vector<std::string> names;
    std::vector<Node> values;
    if (!AtEnd() && Peek() == '}') {
      ++pos_;
      return true;
    }
    while (true) {
      SkipSpace();
      if (AtEnd() || Peek() != '"') return false;
      names.emplace_back();
      if (!ParseString(&names.back())) return false;
      SkipSpace();
      if (AtEnd() || Peek() != ':') return false;
      ++pos_;
      SkipSpace();
      values.emplace_back();
      if (!ParseValue(&values.back(), depth)) return false;
      SkipSpace();
      if (AtEnd()) return false;
      if (Peek() == ',') {
        ++pos_;
        continue;
      }
      if (Peek() == '}') {
        ++pos_;
        break;
      }
      return false;
    }
    // Members sorted by name; of repeated names the last one counts.
    std::vector<size_t> order(names.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return names[a] < names[b]; });
    for (size_t i = 0; i < order.size(); ++i) {
      if (i + 1 < order.size() && names[order[i]] == names[order[i + 1]]) continue;
      out->names.push_back(std::move(names[order[i]]));
      out->items.push_back(std::move(values[order[i]]));
    }
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// Replaces sensitive member values below node; true when anything was replaced.
bool RedactValue(Node& node) {
  bool replaced = false;
  if (node.kind == Node::Kind::kObject) {
    for (size_t i = 0; i < node.items.size(); ++i) {
      Node& value = node.items[i];
      if (!IsSensitiveKey(text::ToLower(node.names[i]))) {
        replaced |= RedactValue(value);
        continue;
      }
      bool empty = value.kind == Node::Kind::kNull ||
                   (value.kind == Node::Kind::kString && value.text.empty());
      if (empty) continue;
      value = Node{};
      value.kind = Node::Kind::kString;
      value.text = kRedacted;
      replaced = true;
    }
  } else if (node.kind == Node::Kind::kArray) {
    for (Node& item : node.items) replaced |= RedactValue(item);
  }
  return replaced;
}

void Encode(const Node& node, std::string& out) {
  switch (node.kind) {
    case Node::Kind::kNull:
      out += "null";
      return;
    case Node::Kind::kTrue:
      out += "true";
      return;
    case Node::Kind::kFalse:
      out += "false";
      return;
    case Node::Kind::kNumber:
      out += node.text;
      return;
    case Node::Kind::kString:
      json::AppendQuoted(out, node.text, /*escape_html=*/false);
      return;
    case Node::Kind::kArray:
      out += '[';
      for (size_t i = 0; i < node.items.size(); ++i) {
        if (i > 0) out += ',';
        Encode(node.items[i], out);
      }
      out += ']';
      return;
    case Node::Kind::kObject:
      out += '{';
      for (size_t i = 0; i < node.items.size(); ++i) {
        if (i > 0) out += ',';
        json::AppendQuoted(out, node.names[i], /*escape_html=*/false);
        out += ':';
        Encode(node.items[i], out);
      }
      out += '}';
      return;
  }
}

// One JSON text with its sensitive values replaced; any other text unchanged.
std::string RedactJSON(std::string_view part) {
  Node root;
  if (!Parser(part).ParseDocument(&root)) return std::string(part);
  if (!RedactValue(root)) return std::string(part);
  std::string out;
  out.reserve(part.size());
  Encode(root, out);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Masks over plain text.

// Characters that end the value of a URL parameter.
bool EndsParamValue(char c) {
  return c == '&' || IsSpace(c) || c == '"' || c == '\'' || c == '<' || c == '>' || c == '\\';
}

// Length of the parameter value at pos (0 when there is none).
size_t ParamValueLength(std::string_view text, size_t pos) {
  size_t end = pos;
  while (end < text.size() && !EndsParamValue(text[end])) ++end;
  return end - pos;
}

// X-Amz-Signature=..., X-Amz-Credential=..., X-Amz-Security-Token=..., ...Signature=...
std::string MaskSignedURLs(std::string_view text) {
  static constexpr std::string_view kNames[] = {
      "x-amz-signature=", "x-amz-credential=", "x-amz-security-token=", "signature="};
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    bool matched = false;
    for (std::string_view name : kNames) {
      if (!HasAtCI(text, i, name)) continue;
      size_t value = ParamValueLength(text, i + name.size());
      if (value == 0) continue;
      out.append(text.substr(i, name.size()));
      out += kRedacted;
      i += name.size() + value;
      matched = true;
      break;
    }
    if (!matched) out += text[i++];
  }
  return out;
}

bool IsParamNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

// A query parameter name that holds a secret: a sensitive key or "jwt", compared lower-cased
// and without "_" and "-" (access_token, Refresh-Token, client_secret, X-Amz-Signature, ...).
bool IsSensitiveParam(std::string_view name) {
  auto squash = [](std::string_view s) {
    std::string out;
    for (char c : s) {
      if (c != '_' && c != '-') out += Lower(c);
    }
    return out;
  };
  static const std::set<std::string, std::less<>> kNames = [&] {
    std::set<std::string, std::less<>> names = {"jwt"};
    for (std::string_view key : kSensitiveKeys) names.insert(squash(key));
    return names;
  }();
  return kNames.contains(squash(name));
}

// True when a parameter name may start at pos: at the start of the text, after a separator of
// URLs or quoted texts, after white space, or after the escaped ampersand of JSON text.
bool StartsParam(std::string_view text, size_t pos) {
  if (pos == 0) return true;
  char prev = text[pos - 1];
  if (prev == '?' || prev == '&' || prev == ';' || prev == '#' || prev == '"' || prev == '\'' ||
      IsSpace(prev)) {
    return true;
  }
  return pos >= 6 && HasAtCI(text, pos - 6, "\\u0026");
}

std::string MaskQueryParams(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (IsParamNameChar(text[i]) && StartsParam(text, i)) {
      size_t name_end = i;
      while (name_end < text.size() && IsParamNameChar(text[name_end])) ++name_end;
      if (name_end < text.size() && text[name_end] == '=' &&
          IsSensitiveParam(text.substr(i, name_end - i))) {
        size_t value = ParamValueLength(text, name_end + 1);
        if (value > 0) {
          out.append(text.substr(i, name_end + 1 - i));
          out += kRedacted;
          i = name_end + 1 + value;
          continue;
        }
      }
      // Not a secret: copy the whole name so that its inside is not taken for a new name.
      out.append(text.substr(i, name_end - i));
      i = name_end;
      continue;
    }
    out += text[i++];
  }
  return out;
}

// Characters that end the authority (user information, host and port) of a URL.
bool EndsAuthority(char c) { return c == '/' || c == '?' || c == '"' || IsSpace(c); }

// The length of the scheme name of a URL whose user information may hold a password ("rtsp",
// "rtsps", "http", "https", any letter case) starting at text[i], or 0.
size_t PasswordSchemeAt(std::string_view text, size_t i) {
  for (std::string_view scheme : {"rtsp", "http"}) {
    if (HasAtCI(text, i, scheme)) {
      size_t p = i + scheme.size();
      if (p < text.size() && Lower(text[p]) == 's') ++p;
      return p - i;
    }
  }
  return 0;
}

// rtsp://user:password@host..., rtsps://, http:// and https://, any letter case. The user
// information runs to the last "@" of the authority, so a password holding "@" is masked whole.
std::string MaskURLPasswords(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (size_t n = PasswordSchemeAt(text, i); n != 0) {
      size_t p = i + n;
      if (text.substr(p, 3) == "://") {
        size_t start = p + 3;
        size_t end = start;
        while (end < text.size() && !EndsAuthority(text[end])) ++end;
        std::string_view authority = text.substr(start, end - start);
        size_t at = authority.rfind('@');
        size_t colon = at == std::string_view::npos ? at : authority.substr(0, at).find(':');
        if (colon != std::string_view::npos) {
          out.append(text.substr(i, start + colon - i));
          out += ':';
          out += kRedacted;
          out += '@';
          i = start + at + 1;
          continue;
        }
      }
    }
    out += text[i++];
  }
  return out;
}

// Applies once until the text stops changing.
template <class Fn>
std::string UntilStable(std::string_view text, Fn once) {
  std::string prev(text);
  std::string cur = once(prev);
  for (int round = 1; cur != prev && round < kMaxRounds; ++round) {
    prev = std::move(cur);
    cur = once(prev);
  }
  return cur;
}

std::string RedactOnce(std::string_view text) {
  std::string s;
  if (text.find(kRecordSeparator) == std::string_view::npos) {
    s = RedactJSON(text);
  } else {
    size_t start = 0;
    while (true) {
      size_t sep = text.find(kRecordSeparator, start);
      std::string_view part = text.substr(start, sep == std::string_view::npos ? sep : sep - start);
      s += part.empty() ? std::string() : RedactJSON(part);
      if (sep == std::string_view::npos) break;
      s += kRecordSeparator;
      start = sep + 1;
    }
  }
  s = MaskURLPasswords(s);
  s = MaskSignedURLs(s);
  return MaskQueryParams(s);
}

}  // namespace

bool IsSensitiveKey(std::string_view lower_name) {
  return std::find(kSensitiveKeys.begin(), kSensitiveKeys.end(), lower_name) !=
         kSensitiveKeys.end();
}

std::string Redact(std::string_view text) {
  if (text.empty()) return std::string();
  return UntilStable(text, [](std::string_view t) { return RedactOnce(t); });
}

std::string RedactURLCredentials(std::string_view text) {
  if (text.empty()) return std::string();
  return UntilStable(text,
                     [](std::string_view t) { return MaskQueryParams(MaskURLPasswords(t)); });
}

}  // namespace tamblo::logger
