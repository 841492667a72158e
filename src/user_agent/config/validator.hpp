// Decides whether a tenant document is usable. The first rule that fails gives the error.
#pragma once

#include "base/json.hpp"
#include "user_agent/prelude.hpp"

namespace user_agent::config {

Result<> validate_config(const Json& document);

/// `checks` is the document's "smart_switch" array.
Result<> validate_smart_switch(const Json& checks);

/// "user" or "service", by the keys of a document that does not state its type.
std::optional<std::string> infer_tenant_type(const Json& document);

}  // namespace user_agent::config
