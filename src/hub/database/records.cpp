/*
 * Converts one column of a result row into a C++ field, choosing the conversion by the storage
 * kind the row reports, since SQLite may hold a value of another kind than the column declares.
 * The overloads are picked by the type of the output pointer; ScanRecord in the header calls them
 * column by column and adds the column and table name to an error. Both integer overloads share
 * ScanInteger, so they accept the same stored forms. Lossy or partial conversions of numbers are
 * refused with an error instead of being rounded or cut.
 */
#include "hub/database/records.h"

#include <cmath>
#include <cstdlib>
#include <limits>

namespace tamblo::database {

namespace {

Error CannotScan(Kind kind, std::string_view into) {
  return errors::New(fmt::format("cannot scan {} into {}", KindName(kind), into));
}

Error NotA(std::string_view text, std::string_view what) {
  return errors::New(fmt::format("stored value {} is not {}", text::Quote(text), what));
}

Result<int64_t> ScanInteger(const Row& row, int col) {
  switch (row.KindOf(col)) {
    case Kind::kNull:
      return int64_t{0};
    case Kind::kInteger:
      return row.Int(col);
    case Kind::kReal: {
      double v = row.Real(col);
      // Only whole numbers inside the int64_t range may reach the cast, which is undefined beyond
      // it: 3.0 gives 3, 3.5 fails. NaN fails the first test because it never equals itself, and
      // infinities fail the bounds.
      if (std::trunc(v) != v || v < -9.2e18 || v > 9.2e18) {
        return NotA(fmt::format("{}", v), "an integer");
      }
      return static_cast<int64_t>(v);
    }
    case Kind::kText: {
      std::string s = row.Text(col);
      int64_t v = 0;
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      // The whole text must be digits with an optional minus: "12" passes, while "12abc" stops
      // early and " 12" or "+12" does not parse at all.
      if (ec != std::errc() || end != s.data() + s.size() || s.empty()) {
        return NotA(s, "an integer");
      }
      return v;
    }
    case Kind::kBlob:
      return CannotScan(Kind::kBlob, "an integer");
  }
  return int64_t{0};
}

}  // namespace

Status ScanColumn(const Row& row, int col, std::string* out) {
  switch (row.KindOf(col)) {
    case Kind::kNull:
      out->clear();
      break;
    case Kind::kBlob:
      *out = row.Bytes(col);
      break;
    // Integers and reals take this path too, so no kind is an error for a string field.
    default:
      *out = row.Text(col);
      break;
  }
  return OkStatus();
}

Status ScanColumn(const Row& row, int col, bool* out) {
  switch (row.KindOf(col)) {
    case Kind::kNull:
      *out = false;
      return OkStatus();
    case Kind::kInteger:
      *out = row.Int(col) != 0;
      return OkStatus();
    case Kind::kReal:
      *out = row.Real(col) != 0.0;
      return OkStatus();
    case Kind::kText: {
      std::string s = row.Text(col);
      if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
        *out = true;
        return OkStatus();
      }
      if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
        *out = false;
        return OkStatus();
      }
      return NotA(s, "a boolean");
    }
    case Kind::kBlob:
      return CannotScan(Kind::kBlob, "bool");
  }
  return OkStatus();
}

Status ScanColumn(const Row& row, int col, int64_t* out) {
  TAMBLO_ASSIGN_OR_RETURN(*out, ScanInteger(row, col));
  return OkStatus();
}

Status ScanColumn(const Row& row, int col, int* out) {
  TAMBLO_ASSIGN_OR_RETURN(int64_t v, ScanInteger(row, col));
  // Checked before narrowing, so 3000000000 is an error and not a wrapped negative number.
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    return NotA(std::to_string(v), "a 32-bit integer");
  }
  *out = static_cast<int>(v);
  return OkStatus();
}

Status ScanColumn(const Row& row, int col, double* out) {
  switch (row.KindOf(col)) {
    case Kind::kNull:
      *out = 0;
      return OkStatus();
    case Kind::kInteger:
      *out = static_cast<double>(row.Int(col));
      return OkStatus();
    case Kind::kReal:
      *out = row.Real(col);
      return OkStatus();
    case Kind::kText: {
      std::string s = row.Text(col);
      char* end = nullptr;
      double v = std::strtod(s.c_str(), &end);
      // The empty test is needed: strtod consumes nothing from "", which leaves end at the end of
      // the text as if all of it had parsed.
      if (s.empty() || end != s.c_str() + s.size()) return NotA(s, "a number");
      *out = v;
      return OkStatus();
    }
    case Kind::kBlob:
      return CannotScan(Kind::kBlob, "float64");
  }
  return OkStatus();
}

Status ScanColumn(const Row& row, int col, models::Timestamp* out) {
  const Kind kind = row.KindOf(col);
  if (kind == Kind::kNull) return OkStatus();
  if (kind != Kind::kText) return CannotScan(kind, "Timestamp");
  TAMBLO_ASSIGN_OR_RETURN(*out, models::Timestamp::ParseDatabaseText(row.Text(col)));
  return OkStatus();
}

Status ScanColumn(const Row& row, int col, models::ArrayString* out) {
  const Kind kind = row.KindOf(col);
  if (kind == Kind::kNull) {
    *out = models::ArrayString();
    return OkStatus();
  }
  if (kind != Kind::kBlob && kind != Kind::kText) return CannotScan(kind, "ArrayString");
  TAMBLO_ASSIGN_OR_RETURN(*out, models::ArrayString::FromDatabaseBytes(row.Bytes(col)));
  return OkStatus();
}

}  // namespace tamblo::database
