#pragma once
// A multipart/form-data request body, built in one buffer as parts are added, so a file's bytes
// are copied once into the body and the caller's copy can go at once. Names and file names are
// escaped as browsers escape them (", CR, LF as %22, %0D, %0A; other bytes, UTF-8 included, as
// they are), so a name can neither end the header early nor split it.

#include <string>
#include <string_view>

namespace base::net {

class MultipartForm {
 public:
  // A fresh random boundary.
  MultipartForm();

  void add_text(std::string_view name, std::string_view value);
  // The bytes are released when this returns.
  void add_file(std::string_view name, std::string_view file_name, std::string_view content_type, std::string&& bytes);

  // "multipart/form-data; boundary=..."
  std::string content_type() const;
  // The finished body; the form is empty afterwards.
  std::string finish();

  // The escaping of a name or file name inside the quoted header parameter.
  static std::string escape(std::string_view name);

 private:
  void open_part(std::string_view name);

  std::string boundary_;
  std::string body_;
};

}  // namespace base::net
