// The multipart body: how names are escaped, and that a body sent as pieces arrives whole, with
// its Content-Length, exactly as the joined text.
#include <gtest/gtest.h>

#include "base/net/http_client.hpp"
#include "base/net/multipart.hpp"
#include "tests/support/server.hpp"
#include "net_test_util.hpp"

namespace {

using base::net::MultipartForm;

TEST(NetMultipart, NamesAreEscapedAsBrowsersDo) {
  EXPECT_EQ(MultipartForm::escape("plain.txt"), "plain.txt");
  EXPECT_EQ(MultipartForm::escape("a\"b"), "a%22b");
  EXPECT_EQ(MultipartForm::escape("a\r\nb"), "a%0D%0Ab");
  EXPECT_EQ(MultipartForm::escape("r\xC3\xA9sum\xC3\xA9\t%22.pdf"), "r\xC3\xA9sum\xC3\xA9\t%22.pdf");
}

TEST(NetMultipart, PiecesArriveAsTheJoinedBody) {
  auto build = [] {
    MultipartForm form;
    form.add_text("chat_id", "7");
    std::string bytes(100'000, 'x');
    form.add_file("document", "a\"b.bin", "application/octet-stream", std::move(bytes));
    EXPECT_TRUE(bytes.empty());
    form.add_text("caption", "c");
    return form;
  };
  MultipartForm form = build();
  const std::string type = form.content_type();
  auto pieces = form.finish_pieces();
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[1], std::string(100'000, 'x'));
  std::string joined;
  for (const auto& p : pieces) joined += p;
  EXPECT_TRUE(joined.starts_with("--" + type.substr(type.find('=') + 1) + "\r\nContent-Disposition: form-data; name=\"chat_id\"\r\n\r\n7\r\n"));
  EXPECT_NE(joined.find("name=\"document\"; filename=\"a%22b.bin\"\r\nContent-Type: application/octet-stream\r\n\r\nxxx"),
            std::string::npos);
  EXPECT_TRUE(joined.ends_with("\r\nContent-Disposition: form-data; name=\"caption\"\r\n\r\nc\r\n--" +
                               type.substr(type.find('=') + 1) + "--\r\n"));

  base::net::Server server;
  std::string received;
  std::optional<std::string> length;
  server.route("POST", "/up", [&](base::net::ServerRequest r) -> boost::asio::awaitable<base::net::ServerResponse> {
    received = r.body;
    length = r.headers.get("content-length");
    co_return base::net::ServerResponse{.status = 200, .reason = {}, .headers = {}, .body = "ok"};
  });
  base::net::HttpRequest request;
  request.method = "POST";
  request.url = server.url() + "/up";
  request.body = "lead-";
  request.body_pieces = pieces;
  auto sent = net_test::run(base::net::open(std::move(request)));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->status(), 200u);
  EXPECT_EQ(received, "lead-" + joined);
  EXPECT_EQ(length, std::to_string(joined.size() + 5));
}

}  // namespace
