// Case-insensitive comparison of names typed on the command line. Not part of the folder's
// interface.
#pragma once

#include <string_view>

namespace tamblo::cli::client {

// True when a and b are equal under simple Unicode case folding ("Kamera" and "KAMERA", "Straße"
// and "STRAßE", the Kelvin sign and "k"). Invalid UTF-8 bytes compare as themselves.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace tamblo::cli::client
