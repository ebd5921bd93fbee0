/*
 * Turns the text of a .env file into key and value pairs and puts the missing ones into the
 * environment. Parse cuts the text into lines, checks the key, hands everything after the equals
 * sign to ParseValue and prefixes its errors with the line number. Load finishes parsing before
 * its first setenv call, so a malformed line leaves the environment as it was.
 */
#include "platform/dotenv/dotenv.h"

#include <cstdlib>

#include "base/fs.h"

namespace tamblo::platform::dotenv {

namespace {

// Stripping \r lets files with CRLF line ends parse like those with plain newlines. Blank input
// gives an empty view.
std::string_view Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

bool ValidKey(std::string_view key) {
  if (key.empty() || (key[0] >= '0' && key[0] <= '9')) return false;
  for (char c : key) {
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<std::string> ParseValue(std::string_view raw) {
  std::string_view v = Trim(raw);
  if (v.empty()) return std::string();
  if (v[0] == '\'') {
    size_t end = v.find('\'', 1);
    if (end == std::string_view::npos) return errors::New("unterminated single-quoted value");
    std::string_view rest = Trim(v.substr(end + 1));
    // Only blanks or a comment may follow the closing quote. For '' the quote is found at index 1,
    // so the value has length 0.
    if (!rest.empty() && rest[0] != '#') return errors::New("text after the closing quote");
    return std::string(v.substr(1, end - 1));
  }
  if (v[0] == '"') {
    std::string out;
    for (size_t i = 1; i < v.size(); ++i) {
      char c = v[i];
      if (c == '"') {
        std::string_view rest = Trim(v.substr(i + 1));
        if (!rest.empty() && rest[0] != '#') return errors::New("text after the closing quote");
        return out;
      }
      // The escaped character is consumed here, before the quote test can see it, so \" does not
      // end the value.
      if (c == '\\' && i + 1 < v.size()) {
        char n = v[++i];
        switch (n) {
          case 'n':
            out += '\n';
            break;
          case 't':
            out += '\t';
            break;
          case 'r':
            out += '\r';
            break;
          // Covers \" and \\; another unknown escape just loses its backslash.
          default:
            out += n;
            break;
        }
        continue;
      }
      out += c;
    }
    return errors::New("unterminated double-quoted value");
  }
  // The space is required, so a#b stays whole while "abc # note" gives abc.
  if (size_t hash = v.find(" #"); hash != std::string_view::npos) v = Trim(v.substr(0, hash));
  return std::string(v);
}

}  // namespace

Result<std::vector<std::pair<std::string, std::string>>> Parse(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  int line_no = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // Without a final newline nl is npos, and substr then takes the rest of the text as the last
    // line.
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++line_no;
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    if (line.starts_with("export ")) line = Trim(line.substr(7));
    // The first equals sign splits the line, so A=b=c gives the key A and the value b=c.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return errors::Errorf("line {}: not an assignment", line_no);
    }
    std::string_view key = Trim(line.substr(0, eq));
    if (!ValidKey(key)) return errors::Errorf("line {}: invalid variable name", line_no);
    auto value = ParseValue(line.substr(eq + 1));
    if (!value) return errors::Errorf("line {}: {}", line_no, value.error());
    out.emplace_back(std::string(key), std::move(*value));
  }
  return out;
}

Status Load(const std::string& path) {
  TAMBLO_ASSIGN_OR_RETURN(std::string text, fs::ReadFile(path));
  TAMBLO_ASSIGN_OR_RETURN(auto pairs, Parse(text));
  for (const auto& [key, value] : pairs) {
    // A variable set to an empty string counts as set. A key that appears twice in the file keeps
    // its first value, because the second round finds it here.
    if (std::getenv(key.c_str()) != nullptr) continue;
    if (::setenv(key.c_str(), value.c_str(), 0) != 0) {
      return fs::SysError("setenv", key, errno);
    }
  }
  return OkStatus();
}

}  // namespace tamblo::platform::dotenv
