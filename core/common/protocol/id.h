#pragma once
// User IDs: a user's UUID with the command key derived from it, and the chain of alternate IDs
// that let one user authenticate under several identities.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/common/uuid/uuid.h"

namespace norrix::protocol {

inline constexpr size_t kIDBytesLen = 16;

class ID {
 public:
  // The command key is MD5 of the UUID's 16 bytes followed by the fixed command-key text.
  explicit ID(const uuid::UUID& id);

  // Compares the UUIDs only.
  bool Equals(const ID& other) const { return uuid_ == other.uuid_; }
  // A view of this ID's own UUID bytes.
  std::span<const uint8_t, kIDBytesLen> Bytes() const { return uuid_.Bytes(); }
  std::string String() const { return uuid_.String(); }
  const uuid::UUID& UUID() const { return uuid_; }
  std::array<uint8_t, 16> CmdKey() const { return cmd_key_; }

 private:
  uuid::UUID uuid_;
  std::array<uint8_t, 16> cmd_key_;
};

ID NewID(const uuid::UUID& id);

// The alternate IDs of a primary: a deterministic chain, each UUID derived from the previous one
// (the first from the primary's), each with its own command key. The primary is not in the list.
std::vector<ID> NewAlterIDs(const ID& primary, uint16_t count);

// A keyed hash: write bytes, then take the digest.
class KeyedHash {
 public:
  virtual ~KeyedHash() = default;
  virtual void Write(std::span<const uint8_t> data) = 0;
  // The digest of everything written since creation or the previous Sum; the object then starts
  // afresh under the same key.
  virtual std::vector<uint8_t> Sum() = 0;
};

using IDHash = std::function<std::unique_ptr<KeyedHash>(std::span<const uint8_t> key)>;

// HMAC-MD5 keyed with key.
std::unique_ptr<KeyedHash> DefaultIDHash(std::span<const uint8_t> key);

}  // namespace norrix::protocol
