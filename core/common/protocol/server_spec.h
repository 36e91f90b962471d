#pragma once
// Upstream servers of client-side proxies, the lists they sit in, and the round-robin picker.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "core/common/errors/errors.h"
#include "core/common/net/destination.h"
#include "core/common/protocol/server_spec.pb.h"
#include "core/common/protocol/user.h"

namespace norrix::protocol {

using ServerEndpoint = ::norrix::core::common::protocol::ServerEndpoint;

// Decides how long a server may be used.
class ValidationStrategy {
 public:
  virtual ~ValidationStrategy() = default;
  virtual bool IsValid() const = 0;
  virtual void Invalidate() = 0;
};

// Valid for ever; Invalidate does nothing. Every configured server uses it.
std::unique_ptr<ValidationStrategy> AlwaysValid();
// Valid while `until` lies in the future; Invalidate ends it at once.
std::unique_ptr<ValidationStrategy> BeforeTime(std::chrono::system_clock::time_point until);

// One upstream server at run time: shared by its list and by every session that picked it.
class ServerSpec {
 public:
  ServerSpec(net::Destination dest, std::unique_ptr<ValidationStrategy> valid,
             std::vector<std::shared_ptr<const MemoryUser>> users);

  const net::Destination& Destination() const { return dest_; }
  // Whether a listed user's account equals the given user's account.
  bool HasUser(const MemoryUser& user) const;
  // Appends the user unless HasUser(user).
  void AddUser(std::shared_ptr<const MemoryUser> user);
  // No user gives null, one user that user, several a uniformly random one.
  std::shared_ptr<const MemoryUser> PickUser() const;
  bool IsValid() const { return valid_->IsValid(); }
  void Invalidate() { valid_->Invalidate(); }

 private:
  bool HasUserLocked(const MemoryUser& user) const;

  mutable std::shared_mutex mu_;
  const net::Destination dest_;
  std::vector<std::shared_ptr<const MemoryUser>> users_;
  const std::unique_ptr<ValidationStrategy> valid_;
};

std::shared_ptr<ServerSpec> NewServerSpec(net::Destination dest,
                                          std::unique_ptr<ValidationStrategy> valid,
                                          std::vector<std::shared_ptr<const MemoryUser>> users);

// A TCP server at the endpoint's address and port with its users converted in order (the first
// conversion error is returned), always valid. An endpoint without a usable address is rejected.
Result<std::shared_ptr<ServerSpec>> NewServerSpecFromPB(const ServerEndpoint& endpoint);

class ServerList {
 public:
  void AddServer(std::shared_ptr<ServerSpec> server);
  size_t Size() const;
  // The first valid server at `index` or later positions it moves into: an invalid server at
  // `index` is removed by moving the last server into its place. Null when `index` runs past the
  // end.
  std::shared_ptr<ServerSpec> GetServer(size_t index);

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<ServerSpec>> servers_;
};

class ServerPicker {
 public:
  virtual ~ServerPicker() = default;
  // Null when no valid server is left.
  virtual std::shared_ptr<ServerSpec> PickServer() = 0;
};

class RoundRobinServerPicker final : public ServerPicker {
 public:
  explicit RoundRobinServerPicker(std::shared_ptr<ServerList> list)
      : serverlist_(std::move(list)) {}
  std::shared_ptr<ServerSpec> PickServer() override;

 private:
  std::mutex mu_;  // taken before the list's lock
  std::shared_ptr<ServerList> serverlist_;
  uint32_t next_index_ = 0;
};

}  // namespace norrix::protocol
