#pragma once
// A multipart/form-data request body. A file's bytes are moved in as a piece of their own, so an
// upload sent as pieces (HttpRequest::body_pieces) is never copied. Names and file names are
// escaped as browsers escape them (", CR, LF as %22, %0D, %0A; other bytes, UTF-8 included, as
// they are), so a name can neither end the header early nor split it.

#include <string>
#include <string_view>
#include <vector>

namespace base::net {

class MultipartForm {
 public:
  // A fresh random boundary.
  MultipartForm();

  void add_text(std::string_view name, std::string_view value);
  // The bytes become a piece of the body; the caller's string is left empty.
  void add_file(std::string_view name, std::string_view file_name, std::string_view content_type, std::string&& bytes);

  // "multipart/form-data; boundary=..."
  std::string content_type() const;
  // The finished body as pieces (for HttpRequest::body_pieces); the form is empty afterwards.
  std::vector<std::string> finish_pieces();
  // The finished body as one text.
  std::string finish();

  // The escaping of a name or file name inside the quoted header parameter.
  static std::string escape(std::string_view name);

 private:
  void open_part(std::string_view name);

  std::string boundary_;
  std::vector<std::string> pieces_;
  std::string body_;  // the text after the last piece
};

}  // namespace base::net
