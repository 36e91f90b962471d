/*
 * Writes four bytes that stay the same for the life of one object: a random ID drawn in the
 * constructor, then two constants. Serialize changes no state.
 */
#include "core/transport/internet/headers/utp/utp.h"

#include "core/common/dice/dice.h"
#include "core/common/registry.h"

namespace norrix::transport::internet::headers::utp {

UTP::UTP() : connection_id_(dice::RollUint16()) {}

void UTP::Serialize(std::span<uint8_t> b) {
  // High byte first: an ID of 0x1234 goes out as 0x12 0x34.
  b[0] = static_cast<uint8_t>(connection_id_ >> 8);
  b[1] = static_cast<uint8_t>(connection_id_);
  b[2] = header_;
  b[3] = extension_;
}

std::shared_ptr<UTP> New(const session::Context&, const Config&) { return std::make_shared<UTP>(); }

void Register() {
  common::Must(common::RegisterConfig<Config>(
      [](const session::Context& ctx, const Config& c) -> Result<std::shared_ptr<common::Object>> {
        return New(ctx, c);
      }));
}

}  // namespace norrix::transport::internet::headers::utp
