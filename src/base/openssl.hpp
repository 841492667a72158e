// Ownership of OpenSSL's objects, and its errors as values. For source files only.
#pragma once

#include <memory>

#include <openssl/err.h>

#include "base/result.hpp"

namespace base {

/// `OpenSslPtr<EVP_PKEY, EVP_PKEY_free>` owns a key.
template <auto free>
struct OpenSslFree {
    void operator()(auto* object) const { free(object); }
};
template <class T, auto free>
using OpenSslPtr = std::unique_ptr<T, OpenSslFree<free>>;

/// The failure of the OpenSSL call that has just returned. Empties the thread's error queue.
inline Failure fail_openssl() {
    const char* reason = ERR_reason_error_string(ERR_get_error());
    ERR_clear_error();
    return fail(reason ? reason : "unknown cryptographic error");
}

}  // namespace base
