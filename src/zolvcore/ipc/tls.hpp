// The endpoint's self-signed certificate, made anew at every start.
#pragma once

#include <string>

#include "zolvcore/prelude.hpp"

namespace zolvcore::ipc {

struct TlsMaterial {
    std::string certificate_pem;
    std::string private_key_pem;  ///< PKCS#8.
};

/// A P-256 key and its certificate for "localhost" and 127.0.0.1, valid from an hour ago for 365 days from now.
Result<TlsMaterial> generate_tls_material();

}  // namespace zolvcore::ipc
