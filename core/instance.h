#pragma once
// The server object: an ordered list of features that find each other by type key, started and
// closed as a group.

#include <functional>
#include <memory>
#include <mutex>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/common/errors/errors.h"
#include "core/common/session/context.h"
#include "core/config.pb.h"
#include "core/features/feature.h"

namespace norrix::core {

inline constexpr errors::Component newError{"core"};

namespace internal {

template <typename T>
struct SharedPtrElement;
template <typename T>
struct SharedPtrElement<std::shared_ptr<T>> {
  using type = T;
};

template <typename F>
struct CallbackTraits : CallbackTraits<decltype(&std::decay_t<F>::operator())> {};
template <typename C, typename R, typename... Args>
struct CallbackTraits<R (C::*)(Args...) const> {
  using Result = R;
  using Params = std::tuple<std::decay_t<Args>...>;
};
template <typename C, typename R, typename... Args>
struct CallbackTraits<R (C::*)(Args...)> : CallbackTraits<R (C::*)(Args...) const> {};
template <typename R, typename... Args>
struct CallbackTraits<R (*)(Args...)> {
  using Result = R;
  using Params = std::tuple<std::decay_t<Args>...>;
};

// Stops the process: a callback parameter no found feature can be given to.
[[noreturn]] void CannotGetAllInputParameters();

// The first found feature (in dependency order) that converts to T.
template <typename T>
std::shared_ptr<T> PickArg(const std::vector<std::shared_ptr<features::Feature>>& found) {
  for (const auto& f : found) {
    if (auto p = std::dynamic_pointer_cast<T>(f)) return p;
  }
  CannotGetAllInputParameters();
}

}  // namespace internal

class Instance : public features::Feature {
 public:
  // Builds the server from its configuration; starts nothing.
  static Result<std::shared_ptr<Instance>> New(const Config& config);
  // An empty instance (no features); for tests and for building step by step.
  static std::shared_ptr<Instance> NewEmpty();

  // Registers a feature; when running, starts it at once (a failure there is only logged).
  Error AddFeature(std::shared_ptr<features::Feature> feature);
  // The first registered feature whose type key is exactly `key`.
  std::shared_ptr<features::Feature> GetFeature(features::TypeKey key) const;
  template <typename T>
  std::shared_ptr<T> GetFeature() const {
    return std::dynamic_pointer_cast<T>(GetFeature(features::TypeOf<T>()));
  }

  // Runs `callback` as soon as every feature named by its parameters is registered. Parameters
  // are std::shared_ptr<Interface>; each is looked up by the key of Interface. The callback may
  // return an Error (its outcome) or void.
  template <typename F>
  Error RequireFeatures(F&& callback);

  Error Start() override;
  Error Close() override;
  features::TypeKey Type() const override { return features::TypeOf<Instance>(); }

  // Creates the object for `message` through the config-creator registry, with a context that
  // carries this instance.
  Result<std::shared_ptr<::norrix::common::Object>> CreateObject(
      const google::protobuf::Message& message);

  // The context creators receive: it carries this instance.
  session::Context CreatorContext();

  bool running() const { return running_; }
  const std::vector<std::shared_ptr<features::Feature>>& features() const { return features_; }

 private:
  struct Resolution {
    std::vector<features::TypeKey> deps;
    std::function<Error(const std::vector<std::shared_ptr<features::Feature>>&)> callback;
  };
  // Runs the resolution if every dependency is registered; returns whether it ran.
  bool TryResolve(const Resolution& r, Error& outcome) const;

  std::mutex access_;
  std::vector<std::shared_ptr<features::Feature>> features_;
  std::vector<Resolution> pending_;
  bool running_ = false;
  std::weak_ptr<Instance> self_;
};

// The instance a creator's context carries, or null.
std::shared_ptr<Instance> FromContext(const session::Context& ctx);
// The same; stops the process when there is none (a creator run outside CreateObject).
std::shared_ptr<Instance> MustFromContext(const session::Context& ctx);

// Creates one inbound / outbound handler from its configuration and adds it to the manager.
Error AddInboundHandler(Instance& instance, const InboundHandlerConfig& config);
Error AddOutboundHandler(Instance& instance, const OutboundHandlerConfig& config);

// RequireFeatures through the instance a creator's context carries.
template <typename F>
Error RequireFeatures(const session::Context& ctx, F&& callback) {
  return MustFromContext(ctx)->RequireFeatures(std::forward<F>(callback));
}

template <typename F>
Error Instance::RequireFeatures(F&& callback) {
  using Traits = internal::CallbackTraits<F>;
  using Params = typename Traits::Params;
  constexpr size_t kCount = std::tuple_size_v<Params>;
  Resolution r;
  [&]<size_t... I>(std::index_sequence<I...>) {
    (r.deps.push_back(
         features::TypeOf<
             typename internal::SharedPtrElement<std::tuple_element_t<I, Params>>::type>()),
     ...);
  }(std::make_index_sequence<kCount>{});
  r.callback = [cb = std::forward<F>(callback)](
                   const std::vector<std::shared_ptr<features::Feature>>& found) mutable -> Error {
    auto args = [&]<size_t... I>(std::index_sequence<I...>) {
      return Params{internal::PickArg<
          typename internal::SharedPtrElement<std::tuple_element_t<I, Params>>::type>(found)...};
    }(std::make_index_sequence<kCount>{});
    if constexpr (std::is_same_v<typename Traits::Result, void>) {
      std::apply(cb, std::move(args));
      return Error();
    } else {
      return std::apply(cb, std::move(args));
    }
  };
  Error outcome;
  if (TryResolve(r, outcome)) return outcome;
  pending_.push_back(std::move(r));
  return Error();
}

}  // namespace norrix::core
