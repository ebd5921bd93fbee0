// Frame::SaveToFile: a grey frame as a baseline JPEG, through libjpeg.
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <system_error>

// jpeglib.h needs size_t and FILE declared before it.
// clang-format off
#include <jpeglib.h>
// clang-format on

#include "base/fs.h"
#include "hub/framecapture/capturer.h"

namespace tamblo::framecapture {
namespace {

// libjpeg reports failures through error_exit, which must not return: it jumps back here.
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX] = {};
};

void OnJpegError(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->text);
  std::longjmp(err->jump, 1);
}

// Encodes the grey pixels into file; an error text on failure, empty on success. Kept free of
// C++ objects with destructors because of the longjmp.
bool EncodeGrey(std::FILE* file, const uint8_t* pixels, int width, int height, char* error_text) {
  jpeg_compress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = OnJpegError;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::snprintf(error_text, JMSG_LENGTH_MAX, "%s", err.text);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, file);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 1;
  cinfo.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 90, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(pixels + static_cast<size_t>(cinfo.next_scanline) *
                                                     static_cast<size_t>(width));
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

}  // namespace

Status Frame::SaveToFile(const std::string& directory, const std::string& file_name) const {
  if (auto st = fs::MakeDirs(directory, 0755); !st) {
    return errors::Errorf("failed to create directory: {}", st.error());
  }
  const size_t expected =
      Width > 0 && Height > 0 ? static_cast<size_t>(Width) * static_cast<size_t>(Height) : 0;
  if (expected == 0 || Pixels.size() < expected) {
    return errors::Errorf(
        "insufficient pixel data: got {} bytes, expected {} bytes for {}x{} frame", Pixels.size(),
        expected, Width, Height);
  }
  const std::string path = (std::filesystem::path(directory) / file_name).string();
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    return errors::Errorf("failed to create file {}: {}", path,
                          errors::New(std::error_code(errno, std::generic_category()).message()));
  }
  char error_text[JMSG_LENGTH_MAX] = {};
  bool ok = EncodeGrey(file, Pixels.data(), Width, Height, error_text);
  if (std::fclose(file) != 0 && ok) {
    return errors::Errorf("failed to encode JPEG: {}", errors::New("write failed"));
  }
  if (!ok) return errors::Errorf("failed to encode JPEG: {}", errors::New(error_text));
  return OkStatus();
}

}  // namespace tamblo::framecapture
