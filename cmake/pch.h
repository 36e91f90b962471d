// Precompiled for every component source: the standard, Asio and protobuf headers nearly all of
// them include. Halves the compile time of a sanitized build.
#include <google/protobuf/message.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/asio.h"
#include "core/common/errors/errors.h"
