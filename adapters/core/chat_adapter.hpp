#pragma once
// The one operation every posting adapter offers: post a message and return the reference of the
// posted message.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "adapters/core/error.hpp"
#include "adapters/core/records.hpp"

namespace adapters::core {

class ChatAdapter {
 public:
  virtual ~ChatAdapter() = default;
  virtual boost::asio::awaitable<Result<std::string>> send(SendMessage message) const = 0;
};

}  // namespace adapters::core
