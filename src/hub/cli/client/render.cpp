// Table and JSON output of the command line.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "base/fs.h"
#include "hub/cli/client/client.h"

namespace tamblo::cli::client {
namespace {

// The width of a cell in characters (UTF-8 sequences count once; an invalid byte counts once).
size_t Width(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    size_t len = json::UTF8SequenceLength(s);
    s.remove_prefix(len == 0 ? 1 : len);
    ++n;
  }
  return n;
}

void AppendIndented(std::string& out, const json::Value& v, int depth) {
  auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<size_t>(d) * 2, ' ');
  };
  if (v.is_object() && !v.empty()) {
    out += '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ',';
      first = false;
      newline(depth + 1);
      json::AppendQuoted(out, it.key(), /*escape_html=*/true);
      out += ": ";
      AppendIndented(out, it.value(), depth + 1);
    }
    newline(depth);
    out += '}';
  } else if (v.is_array() && !v.empty()) {
    out += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += ',';
      first = false;
      newline(depth + 1);
      AppendIndented(out, item, depth + 1);
    }
    newline(depth);
    out += ']';
  } else {
    out += json::Marshal(v);  // scalars, "{}" and "[]"
  }
}

}  // namespace

std::string IndentJSON(const json::Value& value) {
  std::string out;
  AppendIndented(out, value, 0);
  out += '\n';
  return out;
}

Status RenderJSON(std::FILE* out, const json::Value& value) {
  std::string text = IndentJSON(value);
  if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fflush(out) != 0) {
    return fs::SysError("write", "output", errno);
  }
  return OkStatus();
}

void RenderTable(std::FILE* out, const std::vector<std::string>& header,
                 const std::vector<std::vector<std::string>>& rows) {
  std::vector<const std::vector<std::string>*> lines;
  lines.push_back(&header);
  for (const auto& row : rows) lines.push_back(&row);
  // A column is as wide as its widest cell plus two blanks; the last cell of a line belongs to
  // no column and is never padded.
  std::vector<size_t> widths;
  for (const auto* line : lines) {
    for (size_t i = 0; i + 1 < line->size(); ++i) {
      if (widths.size() <= i) widths.resize(i + 1, 0);
      widths[i] = std::max(widths[i], Width((*line)[i]));
    }
  }
  std::string text;
  for (const auto* line : lines) {
    for (size_t i = 0; i < line->size(); ++i) {
      const std::string& cell = (*line)[i];
      text += cell;
      if (i + 1 < line->size()) text.append(widths[i] + 2 - Width(cell), ' ');
    }
    text += '\n';
  }
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

}  // namespace tamblo::cli::client
