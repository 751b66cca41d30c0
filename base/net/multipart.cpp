#include "base/net/multipart.hpp"

#include <array>
#include <cstdint>

#include "base/encode/encode.hpp"

namespace base::net {

MultipartForm::MultipartForm() {
  std::array<std::uint8_t, 16> random{};
  base::encode::random_bytes(random);
  boundary_ = "----vrell" + base::encode::hex_encode(random);
}

std::string MultipartForm::escape(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '"') out += "%22";
    else if (c == '\r') out += "%0D";
    else if (c == '\n') out += "%0A";
    else out.push_back(c);
  }
  return out;
}

void MultipartForm::open_part(std::string_view name) {
  body_ += "--";
  body_ += boundary_;
  body_ += "\r\nContent-Disposition: form-data; name=\"";
  body_ += escape(name);
  body_ += '"';
}

void MultipartForm::add_text(std::string_view name, std::string_view value) {
  open_part(name);
  body_ += "\r\n\r\n";
  body_ += value;
  body_ += "\r\n";
}

void MultipartForm::add_file(std::string_view name, std::string_view file_name, std::string_view content_type,
                             std::string&& bytes) {
  open_part(name);
  body_ += "; filename=\"";
  body_ += escape(file_name);
  body_ += "\"\r\nContent-Type: ";
  body_ += content_type;
  body_ += "\r\n\r\n";
  pieces_.push_back(std::move(body_));
  pieces_.push_back(std::move(bytes));
  bytes.clear();
  body_ = "\r\n";
}

std::string MultipartForm::content_type() const { return "multipart/form-data; boundary=" + boundary_; }

std::vector<std::string> MultipartForm::finish_pieces() {
  body_ += "--";
  body_ += boundary_;
  body_ += "--\r\n";
  pieces_.push_back(std::move(body_));
  body_.clear();
  return std::move(pieces_);
}

std::string MultipartForm::finish() {
  std::string out;
  for (auto& piece : finish_pieces()) out += piece;
  return out;
}

}  // namespace base::net
