#pragma once
// Showing a platform::Error to the user: the command boundary turns the error
// values of every module into one text through the catalogue.
#include "orvu_transport/catalog.hpp"
#include "platform/error.hpp"

namespace orvu_transport {

// A catalogue key renders through the catalogue with the error's parameters.
// Keys the catalogue does not hold are internal ones (a file write, a JSON
// reader); their English diagnostic is a far better text than the bare key,
// so it is shown when present, else the key as the catalogue would show it.
std::string error_text(const platform::Error& error);
std::string error_text(const platform::Error& error, Language language);

}  // namespace orvu_transport
