#pragma once
// Text that holds a credential: its bytes are overwritten with zeros before its memory is released,
// and it never lands in a copy that escapes that rule (moves hand over the one heap buffer).

#include <memory>
#include <string>
#include <string_view>

namespace sdk::config {

class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view text);
  SecretString(const SecretString& other) : SecretString(other.expose()) {}
  SecretString(SecretString&& other) noexcept : text_(std::move(other.text_)) {}
  SecretString& operator=(const SecretString& other);
  SecretString& operator=(SecretString&& other) noexcept;
  ~SecretString();

  // The credential itself; callers must not keep copies longer than they need them.
  std::string_view expose() const { return text_ ? std::string_view(*text_) : std::string_view(); }
  bool empty() const { return expose().empty(); }

  friend bool operator==(const SecretString& a, const SecretString& b) { return a.expose() == b.expose(); }

 private:
  void wipe() noexcept;
  std::unique_ptr<std::string> text_;  // null when empty or moved from
};

}  // namespace sdk::config
