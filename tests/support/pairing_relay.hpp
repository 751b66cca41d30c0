#pragma once
// A minimal host-access relay on the server kit, for benchmarks: agents' claims are approved with
// one fixed operation; each "open" gets a ticket; a stream socket is then either sunk by the relay
// itself (it reads everything and answers the end of input with its own end, or for an exec
// operation the input's end "F" with the exit 'X' 0) or, when a publisher is connected, paired
// with the publisher's stream socket and its frames copied both ways.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace tests::support {

class PairingRelay {
 public:
  // `operation`: the compact JSON of the approved operation ({"kind":"connect","port":N}).
  explicit PairingRelay(std::string operation);
  ~PairingRelay();
  PairingRelay(const PairingRelay&) = delete;
  PairingRelay& operator=(const PairingRelay&) = delete;

  // "ws://127.0.0.1:PORT/ws", the relay base of both ends.
  std::string base() const;

  // Two fresh tickets whose stream sockets the relay pairs with each other, as if an agent's
  // "open" had been routed to a publisher (for driving a stream task directly).
  std::pair<std::string, std::string> ticket_pair();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tests::support
