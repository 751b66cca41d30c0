// TLS with a CA made at test time, and HTTP CONNECT tunnels through a real tinyproxy.

#include <gtest/gtest.h>

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <csignal>
#include <cstdlib>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>

#include "base/net/http_client.hpp"
#include "tests/support/server.hpp"
#include "base/net/websocket.hpp"
#include "base/tests/net_test_util.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
using base::net::fetch;
using base::net::HttpOptions;
using base::net::HttpRequest;
using base::net::HttpResponse;
using base::net::NetError;
using base::net::NetErrorKind;
using base::net::Proxy;
using base::net::ServerRequest;
using base::net::ServerResponse;
using net_test::run;
using Result = std::expected<HttpResponse, NetError>;

// ASSERT_EQ needs a function returning void and leaves just this one: after a failed command the
// caller goes on to its next step with the test already marked as failed.
void sh(const std::string& command) {
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// A CA and a server certificate for DNS:localhost only.
struct Pki {
  std::filesystem::path dir = net_test::temp_dir("net-pki");
  std::string ca() const { return (dir / "ca.pem").string(); }
  std::string cert() const { return (dir / "server.pem").string(); }
  std::string key() const { return (dir / "server.key").string(); }

  // The order matters: the CA must exist before it can sign, and the server's request and the
  // extension file before x509 -req reads them. Each command starts with cd because std::system
  // gives it a shell of its own.
  Pki() {
    std::string d = dir.string();
    std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    sh("cd " + d + " && openssl req -x509" + ec + "-keyout ca.key -out ca.pem -days 2 -subj /CN=net-test-ca 2>/dev/null");
    sh("cd " + d + " && openssl req" + ec + "-keyout server.key -out server.csr -subj /CN=localhost 2>/dev/null");
    net_test::write_file(dir / "ext.cnf", "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n");
    sh("cd " + d + " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem "
           "-days 2 -extfile ext.cnf 2>/dev/null");
  }
  ~Pki() { std::filesystem::remove_all(dir); }
};

std::uint16_t free_port() {
  asio::io_context ioc;
  asio::ip::tcp::acceptor a(ioc, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// tinyproxy in the foreground on a free port, with Basic auth user:pass.
class Tinyproxy {
 public:
  Tinyproxy() {
    port_ = free_port();
    std::string conf = "Port " + std::to_string(port_) + "\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\n" +
                       "BasicAuth user pass\nLogLevel Warning\n";
    if (::geteuid() == 0) conf += "User nobody\nGroup nogroup\n";
    net_test::write_file(dir_ / "tinyproxy.conf", conf);
    std::string conf_path = (dir_ / "tinyproxy.conf").string();
    // -d keeps tinyproxy from forking into the background, so pid_ stays the process that the
    // destructor signals and waits for. conf_path is a named string because argv points into it.
    const char* argv[] = {"tinyproxy", "-d", "-c", conf_path.c_str(), nullptr};
    // posix_spawnp returns its error instead of setting errno. A pid_ of -1 skips both the wait
    // below and the destructor's kill, where -1 would mean every process we may signal.
    if (posix_spawnp(&pid_, "tinyproxy", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    // Ready once it accepts connections.
    for (int i = 0; i < 600 && pid_ > 0; ++i) {
      // Up to 600 tries, 50 ms apart, give it at least 30 seconds. Each try takes a new socket, so
      // nothing of a refused connect carries over.
      asio::io_context ioc;
      asio::ip::tcp::socket s(ioc);
      boost::system::error_code ec;
      s.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
      if (!ec) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // no readiness event to wait on
    }
    // Reached when the spawn failed or the tries ran out. The failure is recorded and the
    // constructor still completes, so the destructor stops a child that was merely slow.
    ADD_FAILURE() << "tinyproxy did not start";
  }
  ~Tinyproxy() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::filesystem::remove_all(dir_);
  }
  Proxy proxy(const std::string& user_info) const {
    std::string at = user_info.empty() ? "" : user_info + "@";
    auto p = base::net::parse_proxy_url("http://" + at + "127.0.0.1:" + std::to_string(port_));
    return *p;
  }

 private:
  std::filesystem::path dir_ = net_test::temp_dir("net-proxy");
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

class TlsTest : public ::testing::Test {
 protected:
  TlsTest() : server(base::net::ServerOptions{std::nullopt, pki.cert(), pki.key()}) {
    // Before the first TLS context: the system trust store then includes our CA.
    ::setenv("SSL_CERT_FILE", pki.ca().c_str(), 1);
    // Echoing Host lets a test see from the body alone that the request arrived here and which
    // name and port the client put in it.
    server.route("GET", "/hello", [](ServerRequest r) -> asio::awaitable<ServerResponse> {
      co_return ServerResponse{200, "", {}, "hello " + r.headers.get("Host").value_or("")};
    });
    server.websocket("/ws", [](base::net::WsPeer& peer) -> asio::awaitable<void> {
      auto ev = co_await peer.read();
      co_await peer.send_text("echo " + ev.data);
      co_await peer.close(1000, "");
    });
  }
  // The variable belongs to the whole process; left set, it would point later tests at a CA file
  // that ~Pki has removed.
  ~TlsTest() override { ::unsetenv("SSL_CERT_FILE"); }

  HttpRequest req(const std::string& host, const std::string& path = "/hello") {
    HttpRequest r;
    r.url = "https://" + host + ":" + std::to_string(server.port()) + path;
    return r;
  }

  // pki must stay above server: members are built in this order, and the server's options take the
  // certificate paths from it. Destruction runs in reverse, so the files outlast the server.
  Pki pki;
  base::net::Server server;
};

HttpOptions direct() {
  HttpOptions o;
  o.proxy_from_environment = false;
  return o;
}

TEST_F(TlsTest, TrustsTheCaFromSslCertFileAndChecksTheHostName) {
  Result ok = run(fetch(req("localhost"), direct()));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->body, "hello localhost:" + std::to_string(server.port()));

  // The certificate names localhost only.
  Result wrong = run(fetch(req("127.0.0.1"), direct()));
  // The CA is still trusted and the server is the same, so the name is the one thing left to
  // refuse.
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, NetErrorKind::Tls) << wrong.error().message;
}

TEST_F(TlsTest, UntrustedCertificateIsRefusedUnlessItsCaIsGiven) {
  ::unsetenv("SSL_CERT_FILE");
  Result untrusted = run(fetch(req("localhost"), direct()));
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind, NetErrorKind::Tls);

  HttpOptions o = direct();
  o.ca_file = pki.ca();
  Result trusted = run(fetch(req("localhost"), o));
  ASSERT_TRUE(trusted) << trusted.error().message;
}

TEST_F(TlsTest, WssEcho) {
  // The URL is a parameter, not a capture, so the coroutine frame holds its own copy while it is
  // suspended.
  auto ev = run([](std::string url) -> asio::awaitable<base::net::WsEvent> {
    base::net::WsOptions o;
    o.connect.proxy_from_environment = false;
    auto ws = co_await base::net::WsClient::dial(url, o);
    // EXPECT and not ASSERT: the ASSERT macros contain a plain return, which does not compile
    // inside a coroutine.
    EXPECT_TRUE(ws) << ws.error().message;
    co_await ws->send_text("hi");
    co_return co_await ws->next();
  }("wss://localhost:" + std::to_string(server.port()) + "/ws"));
  EXPECT_EQ(ev.data, "echo hi");
}

TEST_F(TlsTest, TunnelThroughTinyproxyWithBasicAuth) {
  Tinyproxy proxy;
  HttpOptions o = direct();
  o.proxy = proxy.proxy("user:pass");
  Result tunnelled = run(fetch(req("localhost"), o));
  ASSERT_TRUE(tunnelled) << tunnelled.error().message;
  EXPECT_EQ(tunnelled->body, "hello localhost:" + std::to_string(server.port()));

  auto ev = run([](std::string url, Proxy p) -> asio::awaitable<base::net::WsEvent> {
    base::net::WsOptions wo;
    wo.connect.proxy = p;
    auto ws = co_await base::net::WsClient::dial(url, wo);
    EXPECT_TRUE(ws) << ws.error().message;
    co_await ws->send_text("through");
    co_return co_await ws->next();
  }("wss://localhost:" + std::to_string(server.port()) + "/ws", proxy.proxy("user:pass")));
  EXPECT_EQ(ev.data, "echo through");

  // tinyproxy asks for credentials with 407 and refuses wrong ones with 401.
  struct Refusal {
    std::string creds;
    unsigned status;
  };
  for (const auto& c : std::vector<Refusal>{{"", 407}, {"user:wrong", 401}, {"nobody:pass", 401}}) {
    o.proxy = proxy.proxy(c.creds);
    Result refused = run(fetch(req("localhost"), o));
    ASSERT_FALSE(refused) << c.creds;
    // The status is the proxy's own answer to CONNECT, given before any TLS with the server could
    // start, hence ProxyRejected and not Tls.
    EXPECT_EQ(refused.error().kind, NetErrorKind::ProxyRejected);
    EXPECT_EQ(refused.error().status, c.status);
    EXPECT_EQ(refused.error().message, "proxy CONNECT rejected with status " + std::to_string(c.status));
  }
}

}  // namespace

namespace {

// Two GETs through the kept-alive client, the idle connections closed between them when `fresh`.
std::vector<std::string> twice(base::net::HttpClient& client, HttpRequest request, bool fresh) {
  return run([](base::net::HttpClient& c, HttpRequest r, bool closing) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    for (int i = 0; i < 2; ++i) {
      auto opened = co_await c.open(r);
      // Errors go into the list as text, so it has two entries either way and a failed comparison
      // prints the message.
      if (!opened) {
        out.push_back("error: " + opened.error().message);
        continue;
      }
      auto body = co_await opened->read_to_end(1024);
      out.push_back(body ? *body : "error: " + body.error().message);
      // Overwriting the result destroys the response it held, so nothing of the finished request
      // is still held when close_idle runs or the next round opens.
      opened = std::unexpected(NetError{});
      if (closing) c.close_idle();
    }
    co_return out;
  }(client, std::move(request), fresh));
}

}  // namespace

TEST_F(TlsTest, KeptConnectionsAndResumedSessions) {
  const std::string hello = "hello localhost:" + std::to_string(server.port());
  base::net::HttpClient kept(direct());
  EXPECT_EQ(twice(kept, req("localhost"), false), (std::vector<std::string>{hello, hello}));
  EXPECT_EQ(kept.connections_opened(), 1u);

  // A new connection offers the session the host handed out before, and the host takes it.
  base::net::HttpClient fresh(direct());
  EXPECT_EQ(twice(fresh, req("localhost"), true), (std::vector<std::string>{hello, hello}));
  EXPECT_EQ(fresh.connections_opened(), 2u);
  // The first handshake has no earlier session to offer, so of the two connections just the second
  // can resume. The server's total of 3 is one from kept plus two from fresh.
  EXPECT_EQ(fresh.tls_sessions_resumed(), 1u);
  EXPECT_EQ(server.connections(), 3u);
}

TEST_F(TlsTest, KeptConnectionsThroughAProxy) {
  Tinyproxy proxy;
  HttpOptions o = direct();
  o.proxy = proxy.proxy("user:pass");
  base::net::HttpClient client(o);
  const std::string hello = "hello localhost:" + std::to_string(server.port());
  EXPECT_EQ(twice(client, req("localhost"), false), (std::vector<std::string>{hello, hello}));
  EXPECT_EQ(client.connections_opened(), 1u);
  // One connection at both ends: the second GET went through the tunnel opened for the first.
  EXPECT_EQ(server.connections(), 1u);
}
