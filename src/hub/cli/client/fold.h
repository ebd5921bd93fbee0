// Letter case of texts typed on the command line: case-insensitive comparison of names and the
// lower case of a text for substring filters. Used by the command files; not part of the
// client's interface.
#pragma once

#include <string>
#include <string_view>

namespace tamblo::cli::client {

// True when a and b are equal under simple Unicode case folding ("Kamera" and "KAMERA", "Straße"
// and "STRAßE", the Kelvin sign and "k"). Invalid UTF-8 bytes compare as themselves.
bool EqualFold(std::string_view a, std::string_view b);

// s with every letter in its Unicode lower case ("ÄRGER Van" gives "ärger van"). Invalid UTF-8
// bytes are kept as they are.
std::string ToLowerUnicode(std::string_view s);

}  // namespace tamblo::cli::client
