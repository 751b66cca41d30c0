// Runner registration against a fake backend: the request, and how replies are judged.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/json/json.hpp"
#include "tests/support/server.hpp"
#include "sdk/runners/runners.hpp"

namespace sdk::runners {
namespace {

namespace asio = boost::asio;
using base::net::ServerRequest;
using base::net::ServerResponse;

struct Reply {
  std::mutex mutex;
  ServerResponse response;
  std::vector<ServerRequest> seen;
};

asio::awaitable<ServerResponse> serve(std::shared_ptr<Reply> reply, ServerRequest request) {
  std::lock_guard lock(reply->mutex);
  reply->seen.push_back(std::move(request));
  co_return reply->response;
}

std::expected<Runner, client::QuellanError> run(const client::QuellanClient& c, const RunnerRegisterRequest& request) {
  asio::io_context context;
  auto future = asio::co_spawn(context, RunnersClient(c).register_runner(request), asio::use_future);
  context.run();
  return future.get();
}

const char* kRunner =
    R"({"runner_id":"0b7e4a52-1111-4222-8333-444455556666","owner_user_id":"u","name":"box","tags":["a"],)"
    R"("version":"0.14.0","platform":{"os":"linux","arch":"x86_64"}})";

class RegisterTest : public ::testing::Test {
 protected:
  RegisterTest() : reply_(std::make_shared<Reply>()) {
    server_.route("*", "/agents/runners", [reply = reply_](ServerRequest r) { return serve(reply, std::move(r)); });
  }
  client::QuellanClient client(std::string base) {
    config::ClientConfig cfg{*base::url::Url::parse(base), std::nullopt, std::nullopt, config::SecretString("tok")};
    auto c = client::QuellanClient::new_with_product_api_base(std::move(cfg), *base::url::Url::parse(base));
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }
  void answer(unsigned status, std::string body) {
    std::lock_guard lock(reply_->mutex);
    reply_->response = ServerResponse{status, {}, {{"Content-Type", "application/json"}}, std::move(body)};
  }

  std::shared_ptr<Reply> reply_;
  base::net::Server server_;
};

RunnerRegisterRequest request() { return {std::nullopt, "box", {"a", "self-hosted"}, "0.14.0", {"linux", "x86_64"}}; }

TEST_F(RegisterTest, SendsTheRequestAndReadsTheRunner) {
  answer(201, std::string(kRunner).insert(1, R"("created_at":"now",)"));
  auto runner = run(client(server_.url() + "/agents/"), request());
  ASSERT_TRUE(runner.has_value()) << runner.error().display();
  EXPECT_EQ(runner->runner_id, "0b7e4a52-1111-4222-8333-444455556666");
  EXPECT_EQ(runner->platform, (RunnerPlatform{"linux", "x86_64"}));
  ASSERT_EQ(reply_->seen.size(), 1u);
  const auto& seen = reply_->seen[0];
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/agents/runners");
  EXPECT_EQ(seen.headers.get("Authorization"), "Bearer tok");
  EXPECT_EQ(seen.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(seen.body, R"({"name":"box","tags":["a","self-hosted"],"version":"0.14.0","platform":{"os":"linux","arch":"x86_64"}})");
}

TEST_F(RegisterTest, RepliesThatAreRefused) {
  struct Case {
    unsigned status;
    std::string body;
    std::string display_start;
  };
  std::string no_owner = kRunner;
  no_owner.replace(no_owner.find(R"("owner_user_id":"u",)"), 20, "");
  const Case cases[] = {
      {204, "", "Quellan returned an invalid response: "},
      {401, kRunner, "Quellan returned HTTP 401 Unauthorized"},
      {302, "", "Quellan returned HTTP 302 Found"},
      {200, no_owner, "Quellan returned an invalid response: error decoding response body: missing field `owner_user_id`"},
      {200, std::string(kRunner).replace(std::string(kRunner).find(R"(["a"])"), 5, "null"),
       "Quellan returned an invalid response: error decoding response body: invalid type: null, expected a sequence"},
      {200, R"({"runner_id":"r","owner_user_id":"u","name":"n","tags":[],"version":"v","platform":{"os":"linux"}})",
       "Quellan returned an invalid response: error decoding response body: missing field `arch`"},
      {200, std::string(kRunner) + "{}", "Quellan returned an invalid response: error decoding response body: "},
      {200, std::string(kRunner).insert(1, R"("name":"x",)"), "Quellan returned an invalid response: error decoding response body: "},
  };
  auto c = client(server_.url() + "/agents");
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    answer(tc.status, tc.body);
    auto r = run(c, request());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().display().starts_with(tc.display_start)) << r.error().display();
  }
  answer(200, std::string(kRunner) + "\n");
  EXPECT_TRUE(run(c, request()).has_value());
}

TEST(Register, ConnectionRefusedShowsNoQuery) {
  std::string dead;
  {
    base::net::Server server;
    dead = server.url();
  }
  config::ClientConfig cfg{*base::url::Url::parse(dead + "/agents?token=SECRET"), std::nullopt, std::nullopt,
                           config::SecretString("tok")};
  auto c = client::QuellanClient::new_with_product_api_base(std::move(cfg), *base::url::Url::parse(dead));
  ASSERT_TRUE(c.has_value());
  auto r = run(*c, request());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, client::QuellanError::Kind::Transport);
  EXPECT_EQ(r.error().display().find("SECRET"), std::string::npos);
  EXPECT_EQ(r.error().display().find("/agents"), std::string::npos);
}

TEST(Register, ArrayFormsAreRead) {
  auto r = read_runner(R"(["id","u","n",["t"],"v",["linux","arm64"]])");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->platform.arch, "arm64");
  EXPECT_EQ(read_runner(R"(["id","u","n",["t"],"v"])").error(), "invalid length 5, expected struct Runner with 6 elements");
}

}  // namespace
}  // namespace sdk::runners
