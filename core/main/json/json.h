#pragma once

namespace norrix::main::json {

// Registers the "JSON" loader (extension "json"): the control tool compiles the document.
void Register();

}  // namespace norrix::main::json
