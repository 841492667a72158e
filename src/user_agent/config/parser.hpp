// From the text of a tenant file to its document. The JSON form is current; two line forms are still read.
// A parser checks no value beyond what it needs to read the file: that is the validator's work.
#pragma once

#include "base/json.hpp"
#include "user_agent/prelude.hpp"
#include "zolvcore/config/secrets.hpp"

namespace user_agent::config {

/// The manager's address, a certificate, a private key and, optionally, the network.
Result<Json> parse_legacy_user_config(std::string_view text);
/// Registration key, uuid, "IP:Port", onion key and, optionally, clear services and a virtual port.
Result<Json> parse_legacy_service_config(std::string_view text);
/// Opens a sealed private key, and so may block.
Result<Json> parse_json_config(std::string_view text, SecretStore& secrets);

/// The document of the first parser that takes the text.
Result<Json> parse_config(std::string_view text, SecretStore& secrets);

}  // namespace user_agent::config
