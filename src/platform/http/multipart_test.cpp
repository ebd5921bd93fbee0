/*
 * Exercises the multipart parser from boundary extraction to reading parts back, on bodies held in
 * memory and in temporary files. ReadAll and InFile serve the tests that need streams or
 * file-backed bodies. Well-formed input is checked through the form's lookups and streams. Refused
 * input is checked by its error kind and, for malformed bodies, by a piece of the message, so
 * rewording a parser message can break a test here.
 */
#include "platform/http/multipart.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iterator>

#include "testing/testing.h"

namespace tamblo::platform::http {
namespace {

using ::testing::HasSubstr;

std::string ReadAll(std::istream& in) {
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// body in a temporary file (every byte past the first one goes there).
RequestBody InFile(std::string_view body, const std::string& dir) {
  // The limit is one byte above the body's size, so Append stays within it, and a memory allowance
  // of 0 pushes the bytes into a file under dir.
  RequestBodyWriter writer({.max_bytes = body.size() + 1, .memory_bytes = 0, .temp_dir = dir});
  EXPECT_TRUE(writer.Append(body));
  auto out = writer.Finish();
  EXPECT_TRUE(out) << out.error();
  // Without this check a test meant for file scanning could pass while reading from memory.
  EXPECT_TRUE(out->in_file());
  return *out;
}

// Three parts with a trap in each region. The preamble and epilogue must yield no part. The second
// part's content starts with a line break and then a line that extends the boundary with more
// text. The third boundary line has trailing spaces, and its headers use other letter case and
// unquoted parameters.
constexpr std::string_view kForm =
    "preamble to be ignored\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"note\"\r\n"
    "\r\n"
    "hello\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"file\"; filename=\"C:\\\\clips\\\\a \\\"b\\\".mp4\"\r\n"
    "Content-Type: video/mp4\r\n"
    "\r\n"
    "\r\n--XyZnot-a-boundary\r\n"
    "--XyZ  \r\n"
    "content-disposition: FORM-DATA; NAME=file; filename=second.bin\r\n"
    "\r\n"
    "\r\n"
    "--XyZ--\r\n"
    "epilogue";

TEST(MultipartTest, FindsEveryPartInMemoryAndInAFile) {
  tamblo::testing::TempDir dir("multipart");
  for (bool in_file : {false, true}) {
    SCOPED_TRACE(in_file ? "in a file" : "in memory");
    RequestBody body =
        in_file ? InFile(kForm, dir.path()) : RequestBody::FromString(std::string(kForm));
    // Both passes parse the same bytes, so every expectation below holds regardless of where the
    // body is kept.
    auto form = ParseMultipart(body, "XyZ");
    ASSERT_TRUE(form) << form.error();
    ASSERT_EQ(form->parts().size(), 3u);

    auto note = form->Value("note");
    // Two layers are tested: the Result says the read worked, the optional inside it says a plain
    // part of that name exists.
    ASSERT_TRUE(note && *note);
    EXPECT_EQ(**note, "hello");
    // File passes over plain parts, so a name that exists only as a value gives null.
    EXPECT_EQ(form->File("note"), nullptr);

    const MultipartPart* file = form->File("file");
    ASSERT_NE(file, nullptr);
    // The C++ literal in kForm sends two backslashes for each one expected here, and a backslash
    // before each inner quote; the parser removes that one level of escaping and keeps the
    // directories.
    EXPECT_EQ(file->file_name, "C:\\clips\\a \"b\".mp4");
    EXPECT_EQ(file->content_type(), "video/mp4");
    // The content holds a line that only begins like a boundary.
    auto in = form->Open(*file);
    EXPECT_EQ(ReadAll(*in), "\r\n--XyZnot-a-boundary");
    EXPECT_EQ(file->size, 21u);

    const MultipartPart& second = form->parts()[2];
    EXPECT_EQ(second.name, "file");
    EXPECT_EQ(second.file_name, "second.bin");
    // The blank line that ends the headers is followed directly by the delimiter's own line break,
    // so nothing is left for the content.
    EXPECT_EQ(second.size, 0u);
  }
}

// A file scan reads the body in windows; a boundary across the seam of two must be found.
TEST(MultipartTest, FindsABoundaryAcrossTheWindowsOfAFileScan) {
  tamblo::testing::TempDir dir("multipart");
  const std::string head =
      "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x.bin\"\r\n\r\n";
  // The delimiter starts at byte 1048576 minus shift. Shift 0 puts it wholly past the 1 MiB mark,
  // 1 cuts between CR and LF, 3 cuts between the two leading dashes, and 5 cuts after the boundary
  // name, before the closing dashes.
  for (size_t shift : {0u, 1u, 3u, 5u}) {
    SCOPED_TRACE(shift);
    // The closing delimiter "\r\n--b--" starts a few bytes before the first window's end.
    size_t content = (1u << 20) - head.size() - shift;
    std::string body = head + std::string(content, 'q') + "\r\n--b--\r\n";
    auto form = ParseMultipart(InFile(body, dir.path()), "b");
    ASSERT_TRUE(form) << form.error();
    ASSERT_EQ(form->parts().size(), 1u);
    EXPECT_EQ(form->parts()[0].size, content);
    auto in = form->Open(form->parts()[0]);
    std::string read = ReadAll(*in);
    EXPECT_EQ(read.size(), content);
    // The size alone would not show content taken from the wrong offset; a stray header or
    // delimiter byte would appear here as something other than 'q'.
    EXPECT_EQ(read.find_first_not_of('q'), std::string::npos);
  }
}

TEST(MultipartTest, RefusesMalformedBodies) {
  const std::string disposition = "Content-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n";
  struct Case {
    std::string name;
    std::string body;
    std::string why;
  };
  // Each body breaks one rule, and the third field is a piece of the message expected for it. The
  // long header passes the limit because its name and colon come on top of kMaxPartHeaderBytes
  // bytes of value.
  const std::vector<Case> cases = {
      {"empty", "", "no boundary"},
      {"other boundary", "--other\r\n\r\nx\r\n--other--", "no boundary"},
      {"no closing boundary", "--b\r\n" + disposition + "\r\ndata", "before the closing boundary"},
      {"ends after a boundary", "--b", "ends after a boundary"},
      {"ends in the line of a boundary", "--b\r\n\r\nx\r\n--b \r", "ends after a boundary"},
      {"only text that begins like a boundary", "--bx\r\n\r\n\r\n--bb--", "no boundary"},
      {"ends in a part header", "--b\r\nContent-Disposition: form-da", "ends in a part header"},
      {"header line without colon", "--b\r\nno colon here\r\n\r\nx\r\n--b--", "part header line"},
      {"folded header", "--b\r\n" + disposition + " folded\r\n\r\nx\r\n--b--", "folded"},
      {"unterminated quote", "--b\r\nContent-Disposition: form-data; name=\"f\r\n\r\nx\r\n--b--",
       "unterminated"},
      {"duplicate parameter",
       "--b\r\nContent-Disposition: form-data; name=a; name=b\r\n\r\nx\r\n--b--", "twice"},
      {"header too long",
       "--b\r\nX-Long: " + std::string(kMaxPartHeaderBytes, 'h') + "\r\n\r\nx\r\n--b--",
       "longer than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto form = ParseMultipart(RequestBody::FromString(c.body), "b");
    ASSERT_FALSE(form);
    EXPECT_TRUE(errors::Is(form.error(), ErrMalformedMultipart)) << form.error();
    // All the cases share one error kind, so only the message shows that the intended check
    // refused the body and not another one.
    EXPECT_THAT(form.error().message(), HasSubstr(c.why));
  }

  std::string many;
  // The loop includes kMaxParts itself and so builds 1001 empty parts, one over the limit. In each
  // piece the last line break is the start of the next delimiter.
  for (size_t i = 0; i <= kMaxParts; ++i) many += "--b\r\n\r\n\r\n";
  auto form = ParseMultipart(RequestBody::FromString(many + "--b--"), "b");
  ASSERT_FALSE(form);
  EXPECT_THAT(form.error().message(), HasSubstr("more than 1000 parts"));
}

TEST(MultipartTest, TakesTheBoundaryOfAFormContentTypeOnly) {
  struct Case {
    std::string content_type;
    std::string boundary;  // empty: refused
  };
  // The media type and parameter names match in any letter case, and a quoted boundary may hold
  // spaces and colons. The 71-character boundary is one longer than RFC 2046 permits.
  const std::vector<Case> cases = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data ; charset=utf-8; BOUNDARY=\"a b:c\"", "a b:c"},
      {"multipart/form-data", ""},
      {"multipart/form-data; boundary=", ""},
      {"multipart/form-data; boundary=\"" + std::string(71, 'x') + "\"", ""},
      {"multipart/mixed; boundary=abc", ""},
      {"application/json", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type);
    auto boundary = MultipartBoundary(c.content_type);
    if (c.boundary.empty()) {
      ASSERT_FALSE(boundary);
      EXPECT_TRUE(errors::Is(boundary.error(), ErrNotMultipart)) << boundary.error();
    } else {
      ASSERT_TRUE(boundary) << boundary.error();
      EXPECT_EQ(*boundary, c.boundary);
    }
  }
}

TEST(MultipartTest, FormOfARequestFailsWithTheErrorOfItsBody) {
  auto req = ServerRequest::Make("POST", "/upload");
  ASSERT_TRUE(req);
  req->headers().Set("Content-Type", "multipart/form-data; boundary=b");
  // The body is set as an error that wraps ErrBodyTooLarge, standing for a body that could not be
  // read.
  req->SetLargeBody(
      errors::WithCause("request body too large (more than 10 bytes)", ErrBodyTooLarge));
  auto form = ParseMultipartForm(*req);
  ASSERT_FALSE(form);
  // The cause must still be found in the chain, so that a caller can tell an oversized body from a
  // malformed one.
  EXPECT_TRUE(errors::Is(form.error(), ErrBodyTooLarge));

  // Without a body of a limited route, the body in memory is parsed.
  auto plain = ServerRequest::Make("POST", "/upload");
  ASSERT_TRUE(plain);
  plain->headers().Set("Content-Type", "multipart/form-data; boundary=b");
  plain->SetBody("--b\r\nContent-Disposition: form-data; name=\"v\"\r\n\r\n1\r\n--b--");
  auto parsed = ParseMultipartForm(*plain);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->parts().size(), 1u);
}

}  // namespace
}  // namespace tamblo::platform::http
