#include "sdk/config/secret.hpp"

#include <string.h>

namespace sdk::config {

SecretString::SecretString(std::string_view text) : text_(std::make_unique<std::string>()) {
  // Reserve first so that no outgrown buffer with the secret is freed unwiped.
  text_->reserve(text.size() + 1);
  text_->append(text);
}

SecretString& SecretString::operator=(const SecretString& other) {
  if (this != &other) {
    SecretString copy(other);
    *this = std::move(copy);
  }
  return *this;
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    wipe();
    text_ = std::move(other.text_);
  }
  return *this;
}

SecretString::~SecretString() { wipe(); }

void SecretString::wipe() noexcept {
  if (text_ && text_->capacity() > 0) {
    explicit_bzero(text_->data(), text_->capacity());
    text_->clear();
  }
}

}  // namespace sdk::config
