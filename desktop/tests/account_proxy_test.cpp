// The custom proxy in effect from start: backend calls of the account commands and the web view's
// own requests go through a real tinyproxy, except for hosts the no-proxy list names.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json/json.hpp"
#include "support/account_backend.hpp"
#include "support/harness.hpp"

namespace desktop::testing {
namespace {

namespace fs = std::filesystem;
using base::json::Object;
using base::json::Value;

// A file that does not exist yet reads as an empty string, so the polls on the proxy log simply
// find nothing until its first line is written.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
// The temporary stream closes at the end of its statement, so the text is on disk when the call
// returns and a program started next can read it.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Port 0 in the zeroed address makes the kernel pick an unused port, getsockname reads the choice
// back, and closing the socket frees it for tinyproxy to bind.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// True once something listens on the loopback port; the probe connection is closed again without
// sending a byte.
bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// tinyproxy in the foreground, its log (one line per request) in a file.
class Tinyproxy {
 public:
  Tinyproxy() : dir_(fs::path(work_dir()) / "tinyproxy"), port_(free_port()) {
    fs::create_directories(dir_);
    std::string conf = "Port " + std::to_string(port_) + "\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\nLogLevel Info\n";
    // Started as root, tinyproxy switches to an unprivileged user. Its log still works, because
    // the descriptor is opened before tinyproxy runs and is inherited.
    if (::geteuid() == 0) conf += "User nobody\nGroup nogroup\n";
    write(dir_ / "tinyproxy.conf", conf);
    const std::string conf_path = (dir_ / "tinyproxy.conf").string();
    const std::string log_path = log().string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Standard error joins the same open log, so this action has to come after the one that opens
    // descriptor 1.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const char* argv[] = {"tinyproxy", "-d", "-c", conf_path.c_str(), nullptr};
    // posix_spawnp returns an error number on failure. Setting -1 then keeps ready() false and
    // stops the destructor from signalling.
    if (posix_spawnp(&pid_, "tinyproxy", &actions, nullptr, const_cast<char**>(argv), ::environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Tinyproxy() {
    // kill with -1 would signal every process the user may reach, so a failed start must leave
    // here.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // Waiting reaps the child, so tinyproxy has ended before the next test starts its own.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  int port() const { return port_; }
  fs::path log() const { return dir_ / "tinyproxy.log"; }
  bool ready() const { return pid_ > 0 && accepts(port_); }

 private:
  fs::path dir_;
  int port_;
  pid_t pid_ = -1;
};

// The settings file the proxy lines go into. XDG_DATA_HOME must be set by then, as a path cannot
// be built from a null pointer.
fs::path app_config() {
  return fs::path(std::getenv("XDG_DATA_HOME")) / "com.quellan.desktop.dev" / "config";
}

// Points the program at the fake backend through a config file and VRELL_HOME; both tests call it
// before they construct the harness.
fs::path credential_home(const AccountBackend& backend) {
  fs::path home = fs::path(work_dir()) / "credential-home";
  write(home / "config", "VRELL_API_BASE=" + backend.agents_base() + "\n");
  ::setenv("VRELL_HOME", home.c_str(), 1);
  return home;
}

TEST(ProxyIpc, CustomProxyCarriesBackendCallsAndTheWebView) {
  // Backend and proxy are declared before the harness, so they are destroyed after it and outlive
  // its last request.
  AccountBackend backend;
  Tinyproxy proxy;
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  write(app_config(), "VRELL_HTTP_PROXY=" + proxy_url + "\n");
  credential_home(backend);
  Harness h;
  h.wait_ready();
  h.wait_for([&] { return proxy.ready(); });
  Value active = *h.invoke("get_network_settings").find("ok")->find("active");
  EXPECT_EQ(active, Value(Object{{"mode", "custom"}, {"proxy_url", proxy_url}, {"no_proxy", nullptr}}));

  EXPECT_EQ(h.invoke("save_api_key", Object{{"key", "good-key"}}),
            Value(Object{{"ok", Object{{"signed_in", true}, {"api_base", backend.agents_base()}}}}));
  // The backend is on loopback too, so finding its port in the log shows that loopback addresses
  // get no silent exemption. The log is polled since another process writes it.
  const std::string backend_target = "127.0.0.1:" + std::to_string(backend.port());
  h.wait_for([&] { return read(proxy.log()).find(backend_target) != std::string::npos; });

  // An https image of the page: the web view opens a tunnel through the proxy.
  h.js("const i = new Image(); i.src = 'https://images.example.test/pixel.png'; document.body.appendChild(i); return null;");
  // The image never has to load: the logged tunnel request for port 443 is proof enough.
  h.wait_for([&] { return read(proxy.log()).find("images.example.test:443") != std::string::npos; });
  EXPECT_NE(read(proxy.log()).find("CONNECT"), std::string::npos) << read(proxy.log());
}

TEST(ProxyIpc, HostsOnTheNoProxyListGoDirect) {
  AccountBackend backend;
  Tinyproxy proxy;
  write(app_config(), "VRELL_HTTP_PROXY=http://127.0.0.1:" + std::to_string(proxy.port()) + "\nVRELL_NO_PROXY=localhost,127.0.0.1\n");
  credential_home(backend);
  Harness h;
  h.wait_ready();
  h.wait_for([&] { return proxy.ready(); });
  EXPECT_EQ(h.invoke("save_api_key", Object{{"key", "good-key"}}),
            Value(Object{{"ok", Object{{"signed_in", true}, {"api_base", backend.agents_base()}}}}));
  // One request at the backend shows that the call arrived, so its absence from the proxy log
  // below means it went direct and was not lost.
  EXPECT_EQ(backend.requests().as_array().size(), 1u);
  EXPECT_EQ(read(proxy.log()).find("127.0.0.1:" + std::to_string(backend.port())), std::string::npos) << read(proxy.log());
}

}  // namespace
}  // namespace desktop::testing
