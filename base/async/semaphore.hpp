#pragma once
// A counting semaphore whose permits are RAII objects. Permits keep the semaphore's state alive,
// so a permit may outlive every Semaphore handle. close() fails every waiting and later acquire;
// permits already held stay valid and are returned as usual.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <memory>

namespace base::async {

namespace detail {
struct SemaphoreState;
}

enum class AcquireError { Closed };
enum class TryAcquireError { NoPermits, Closed };

class Permit {
 public:
  Permit() = default;
  Permit(Permit&& other) noexcept;
  Permit& operator=(Permit&& other) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit();

  std::size_t count() const { return count_; }
  // Keeps the permits taken for good: nothing is returned on destruction.
  void forget();

 private:
  friend class Semaphore;
  Permit(std::shared_ptr<detail::SemaphoreState> state, std::size_t count)
      : state_(std::move(state)), count_(count) {}

  std::shared_ptr<detail::SemaphoreState> state_;
  std::size_t count_ = 0;
};

// A handle; copies share one semaphore.
class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);

  // Waits for `n` permits; fails once the semaphore is closed.
  boost::asio::awaitable<std::expected<Permit, AcquireError>> acquire(std::size_t n = 1);
  std::expected<Permit, TryAcquireError> try_acquire(std::size_t n = 1);

  void add_permits(std::size_t n);
  void close();
  bool is_closed() const;
  std::size_t available() const;

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace base::async
