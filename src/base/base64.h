// Base64 of RFC 4648: the standard alphabet with "=" padding (JSON "file" values, SDP parameter
// sets, the stand-in's administration API) and the URL alphabet without padding (web tokens).
//
//   std::string text = base64::Encode(bytes);                       // "AP8Q"
//   auto bytes = base64::Decode(text);                              // strict
//   auto sets = base64::Decode(sprop, {.padding = base64::Padding::kOptional});
//
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tamblo::base64 {

enum class Alphabet { kStandard, kURL };

enum class Padding {
  kRequired,  // "=" fill to a multiple of four characters, as an encoder writes it
  kOptional,  // the fill may be left out (as some cameras write it)
  kNone,      // no fill at all (the URL form of web tokens)
};

struct DecodeOptions {
  Alphabet alphabet = Alphabet::kStandard;
  Padding padding = Padding::kRequired;
  // Unused low bits of the last character must be zero, so that each byte string has exactly
  // one text.
  bool canonical = true;
  // Line breaks (CR, LF) anywhere are skipped; without it they are refused.
  bool skip_line_breaks = true;
};

// Appends the encoding of bytes; with padding, "=" fills to a multiple of four characters.
void Append(std::string& out, std::string_view bytes, Alphabet alphabet = Alphabet::kStandard,
            bool padding = true);
// The standard encoding with padding, or the URL encoding without it.
std::string Encode(std::string_view bytes, Alphabet alphabet = Alphabet::kStandard);

// The bytes of text, or nullopt for a character outside the alphabet, fill where the options
// do not allow it or in the middle, a length no encoder writes, or (canonical) stray bits.
std::optional<std::string> Decode(std::string_view text, DecodeOptions options = {});

}  // namespace tamblo::base64
