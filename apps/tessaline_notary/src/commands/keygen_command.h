// keygen: makes the key pair whose private half attests records
// (--signing-key) and whose public half checks them (verify --public-key).
#pragma once

#include <string>

#include "orsellan/error.h"

namespace tessaline {

// Writes the private key to `path` and the public key beside it, then prints
// where they are and the key id. Never replaces a file.
orsellan::Result<int> run_keygen(const std::string& path);

}  // namespace tessaline
