#pragma once
// The two ends of the in-process ACP hub. The connector gives each local caller a duplex byte pipe
// on which it speaks ACP one frame per line; the host end receives the callers' frames with their
// request ids rewritten to ids of the hub's own.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "base/async/channel.hpp"
#include "base/json/value.hpp"
#include "bridge/local/routing.hpp"

namespace bridge::local {

inline constexpr std::size_t kRequestChannel = 256;
inline constexpr std::size_t kPipeBuffer = 65536;
inline constexpr std::size_t kMaxLine = 10'000'000;

struct LocalRequest {
  std::string text;
  base::json::Value frame;
  std::uint64_t connection = 0;
};

struct LocalHost {
  base::async::mpsc::Receiver<LocalRequest> requests;
  base::async::mpsc::Receiver<std::uint64_t> departed;
  std::shared_ptr<LocalRouting> routing;
};

struct LocalConnection {
  boost::asio::posix::stream_descriptor stream;  // the caller's end of the pipe
  std::shared_ptr<LocalRouting> routing;
  std::uint64_t owner = 0;
};

class LocalConnector {
 public:
  static std::pair<LocalConnector, LocalHost> pair();

  // Opens one caller connection and starts its task on `executor`.
  LocalConnection connect_with_control(const boost::asio::any_io_executor& executor) const;

  const std::shared_ptr<LocalRouting>& routing() const { return routing_; }

 private:
  LocalConnector(base::async::mpsc::Sender<LocalRequest> requests, base::async::mpsc::Sender<std::uint64_t> departed,
                 std::shared_ptr<LocalRouting> routing)
      : requests_(std::move(requests)), departed_(std::move(departed)), routing_(std::move(routing)) {}

  base::async::mpsc::Sender<LocalRequest> requests_;
  base::async::mpsc::Sender<std::uint64_t> departed_;
  std::shared_ptr<LocalRouting> routing_;
};

}  // namespace bridge::local
