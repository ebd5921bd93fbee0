// Fuzz entry point: the multipart form parser. The input's first line is the request's
// Content-Type; the rest is the body, held in memory or, when its length is odd, in a temporary
// file from its (length % 64)th byte on, as the server holds a large body. Every part
// found must lie inside the body, after the part before it, and read back as exactly its bytes
// of the body.
//
// With clang (tools/fuzz): the libFuzzer binary, with the sanitizers. Built with
// -DMULTIPART_FUZZ_STANDALONE it runs each argument as an input file, and "-random N" runs random
// edits of them (base/fuzz_standalone.h).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>

#include "platform/http/multipart.h"

namespace {

using namespace tamblo::platform::http;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t eol = input.find('\n');
  if (input.empty() || eol == std::string_view::npos) return 0;
  std::string_view content_type = input.substr(0, eol);
  std::string_view bytes = input.substr(eol + 1);

  auto boundary = MultipartBoundary(content_type);
  if (!boundary) return 0;
  const uint64_t spill = bytes.size() % 2 == 1 ? bytes.size() % 64 : bytes.size();
  RequestBodyWriter writer({.max_bytes = bytes.size(), .memory_bytes = spill});
  Check(static_cast<bool>(writer.Append(bytes)));
  auto body = writer.Finish();
  Check(static_cast<bool>(body));
  auto form = ParseMultipart(*body, *boundary);
  if (!form) return 0;

  Check(form->parts().size() <= kMaxParts);
  uint64_t end_of_last = 0;
  for (const MultipartPart& part : form->parts()) {
    Check(part.offset >= end_of_last);
    Check(part.offset + part.size <= bytes.size());
    Check(!part.is_file || !part.file_name.empty());
    end_of_last = part.offset + part.size;
    auto in = form->Open(part);
    std::string read(std::istreambuf_iterator<char>(*in), {});
    Check(read == bytes.substr(part.offset, part.size));
  }
  return 0;
}

#ifdef MULTIPART_FUZZ_STANDALONE
#include "base/fuzz_standalone.h"

int main(int argc, char** argv) {
  return tamblo::fuzzing::RunFuzzStandalone(
      argc, argv,
      "multipart/form-data; boundary=b\n--b\r\nContent-Disposition: form-data; name=\"file\"; "
      "filename=\"a.mp4\"\r\n\r\nxyz\r\n--b--\r\n",
      "-\r\n:;=\" ab");
}
#endif
