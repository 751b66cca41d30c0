// The proxy settings: the rules of normalize as one table (hosts checked against Node's URL), the
// JSON form, persist and the save command, and the start-up load with its migration.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "base/json/json.hpp"
#include "desktop/network/settings.hpp"

namespace desktop::network {
namespace {

namespace fs = std::filesystem;
using base::json::Object;
using base::json::Value;

// mkdtemp overwrites the XXXXXX in place, so it gets the writable, null-terminated buffer of a
// local string and not a temporary path. The caller owns the new directory and has to remove it.
fs::path temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "quellan-network.XXXXXX").string();
  return fs::path(::mkdtemp(tmpl.data()));
}

// A file that is absent reads as an empty string, the same as an empty file. Tests that care about
// the difference therefore ask fs::exists as well.
std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the
// file, so the code under test sees the full text on the next line. Existing content is replaced.
void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

// Both parts are optional so that a case can leave the URL out altogether, which normalize must
// answer with its own message and not treat as an empty host.
Settings custom(std::optional<std::string> url, std::optional<std::string> list = std::nullopt) {
  return Settings{ProxyMode::Custom, std::move(url), std::move(list)};
}
Settings system(std::optional<std::string> url, std::optional<std::string> list = std::nullopt) {
  return Settings{ProxyMode::System, std::move(url), std::move(list)};
}

// Folds both outcomes into one string so that a table needs a single expected column. The "error:
// " prefix keeps a refusal text apart from the JSON of an accepted value.
std::string render(const std::expected<Settings, std::string>& r) {
  if (!r) return "error: " + r.error();
  return base::json::write_compact(to_value(*r));
}

// The rows also pin the order of the checks. Port 80 together with the list "a,,b" yields the
// list's message, so the list is judged before the URL. Ports are compared as numbers: 08080 is
// written back as 8080, and 080 is refused just like 80. Host names are lowered in the proxy URL,
// while list entries keep their case and lose only the blanks around them.
TEST(NetworkNormalize, RulesTable) {
  struct Case {
    Settings in;
    std::string out;
  } cases[] = {
      // Custom proxies.
      {custom("HTTP://Proxy.Example.COM:3128/"), R"({"mode":"custom","proxy_url":"http://proxy.example.com:3128","no_proxy":null})"},
      {custom("  http://10.0.0.1:08080  "), R"({"mode":"custom","proxy_url":"http://10.0.0.1:8080","no_proxy":null})"},
      {custom("http://[::1]:3128"), R"({"mode":"custom","proxy_url":"http://[::1]:3128","no_proxy":null})"},
      {custom("http://0x7f.1:3128"), R"({"mode":"custom","proxy_url":"http://127.0.0.1:3128","no_proxy":null})"},
      {custom(std::nullopt), "error: Enter an http:// proxy URL with a host and port."},
      {custom("proxy:3128"), "error: Enter an http:// proxy URL with a host and port."},
      {custom("https://proxy:3128"), "error: Only HTTP proxies are supported."},
      {custom("socks5://proxy:1080"), "error: Only HTTP proxies are supported."},
      {custom("http://user:pw@proxy:3128"), "error: Proxy usernames and passwords are not supported."},
      {custom("http://proxy:3128/path"), "error: Use a host and explicit port only, without a path, query, or fragment."},
      {custom("http://proxy:3128//"), "error: Use a host and explicit port only, without a path, query, or fragment."},
      {custom("http://proxy:3128?x"), "error: Use a host and explicit port only, without a path, query, or fragment."},
      {custom("http://pro xy:3128"), "error: Use a host and explicit port only, without a path, query, or fragment."},
      {custom("http://pro\u00a0xy:3128"), "error: Use a host and explicit port only, without a path, query, or fragment."},
      {custom("http://pro\u2003xy:3128"), "error: Use a host and explicit port only, without a path, query, or fragment."},
      {custom("http://pro\u0085xy:3128"), "error: Use a host and explicit port only, without a path, query, or fragment."},
      {custom("http://proxy%41:3128"), "error: Use a host and explicit port only, without a path, query, or fragment."},
      {custom("http://proxy"), "error: Proxy URL requires an explicit port."},
      {custom("http://proxy:"), "error: Proxy port must be between 1 and 65535."},
      {custom("http://proxy:65536"), "error: Proxy port must be between 1 and 65535."},
      {custom("http://proxy:99999999999999999999"), "error: Proxy port must be between 1 and 65535."},
      {custom("http://proxy:+80"), "error: Proxy port must be between 1 and 65535."},
      {custom("http://proxy:0"), "error: Proxy requires a host and a port between 1 and 65535."},
      {custom("http://:3128"), "error: Proxy requires a host and a port between 1 and 65535."},
      {custom("http://proxy:80"), "error: This WebView build cannot use HTTP proxy port 80. Use another port (for example 8080)."},
      {custom("http://proxy:080"), "error: This WebView build cannot use HTTP proxy port 80. Use another port (for example 8080)."},
      {custom("http://::1:3128"), "error: Enter a valid proxy hostname or IP address."},
      {custom("http://a<b:3128"), "error: Enter a valid proxy hostname or IP address."},
      // System mode drops the URL but checks the list.
      {system("http://proxy:3128", " localhost , .example.com , [::1]:8080 , * "),
       R"({"mode":"system","proxy_url":null,"no_proxy":"localhost,.example.com,[::1]:8080,*"})"},
      {system(std::nullopt, "   "), R"({"mode":"system","proxy_url":null,"no_proxy":null})"},
      {system(std::nullopt, "a,,b"), "error: No-proxy entries must not be empty."},
      {system(std::nullopt, ",a"), "error: No-proxy entries must not be empty."},
      {system(std::nullopt, "a,"), "error: No-proxy entries must not be empty."},
      {custom("http://proxy:80", "a,,b"), "error: No-proxy entries must not be empty."},
      {system(std::nullopt, "a:1:2"), "error: Invalid no-proxy entry \"a:1:2\"."},
      {system(std::nullopt, "my host"), "error: Invalid no-proxy entry \"my host\"."},
      {system(std::nullopt, "*.example.com"), "error: Invalid no-proxy entry \"*.example.com\"."},
      {system(std::nullopt, "host:0"), "error: Invalid no-proxy entry \"host:0\"."},
      {system(std::nullopt, "host:65536"), "error: Invalid no-proxy entry \"host:65536\"."},
      {system(std::nullopt, "host:"), "error: Invalid no-proxy entry \"host:\"."},
      {system(std::nullopt, "a..b"), "error: Invalid no-proxy entry \"a..b\"."},
      {system(std::nullopt, ".."), "error: Invalid no-proxy entry \"..\"."},
      {system(std::nullopt, "[]"), "error: Invalid no-proxy entry \"[]\"."},
      {system(std::nullopt, "[::1"), "error: Invalid no-proxy entry \"[::1\"."},
      {system(std::nullopt, "[::1]x"), "error: Invalid no-proxy entry \"[::1]x\"."},
      {system(std::nullopt, "[fe80::g]"), "error: Invalid no-proxy entry \"[fe80::g]\"."},
      {custom("http://Proxy:3128", "Intra_Net.local:8080,10.0.0.1,[::ffff:1.2.3.4]"),
       R"({"mode":"custom","proxy_url":"http://proxy:3128","no_proxy":"Intra_Net.local:8080,10.0.0.1,[::ffff:1.2.3.4]"})"},
  };
  // The cases carry no names, so the input itself is printed on a mismatch, in the same JSON form
  // as the result.
  for (const auto& c : cases) {
    EXPECT_EQ(render(normalize(c.in)), c.out) << base::json::write_compact(to_value(c.in));
  }
}

// The host the rules write back is the one Node's URL parser gives.
TEST(NetworkNormalize, HostsMatchNodeUrl) {
  const std::vector<std::string> hosts = {"Proxy.Example.COM", "0x7f.1", "10.0.0.010", "[0:0::1]", "[::FFFF:1.2.3.4]",
                                          "xn--bcher-kva.example", "127.1", "proxy_1.local"};
  Value list = base::json::Array{};
  for (const auto& h : hosts) list.as_array().push_back(Value(h));
  const char* node = VRELL_NODE;
  fs::path dir = temp_dir();
  // The hosts travel through a file because brackets and quotes on the command line would need
  // escaping for the shell. With node -e there is no script path, so the file name arrives as
  // process.argv[1].
  write(dir / "hosts.json", base::json::write_compact(list));
  std::string command = std::string(node) +
                        " -e \"const l=JSON.parse(require('fs').readFileSync(process.argv[1],'utf8'));"
                        "console.log(JSON.stringify(l.map(h=>new URL('http://'+h+':3128').host)))\" " +
                        (dir / "hosts.json").string();
  // pclose as the deleter waits for the child on every way out, including the early return of a
  // failed ASSERT. The exit status is not looked at: a run that prints no JSON is caught by the
  // parse below.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  ASSERT_TRUE(pipe);
  std::string out;
  // One fread may deliver just a part of the output, so the pieces are appended until a read of
  // zero bytes marks the end.
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe.get())) out.append(buf, n);
  auto expected = base::json::parse(out);
  ASSERT_TRUE(expected) << out;
  // Node's answers stand in the order of the hosts, so the index pairs them. 3128 is not the
  // default port of http, hence URL.host keeps ":3128" and the comparison covers host and port
  // together.
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    auto r = normalize(custom("http://" + hosts[i] + ":3128"));
    ASSERT_TRUE(r) << hosts[i] << ": " << r.error();
    EXPECT_EQ(*r->proxy_url, "http://" + expected->as_array()[i].as_string()) << hosts[i];
  }
  fs::remove_all(dir);
}

TEST(NetworkSettingsJson, ReadsObjectAndArrayFormsAndRefusesOthers) {
  struct Case {
    const char* json;
    std::string out;
  } cases[] = {
      {R"({"mode":"custom","proxy_url":"http://p:1","no_proxy":null})", R"({"mode":"custom","proxy_url":"http://p:1","no_proxy":null})"},
      {R"({"mode":"system"})", R"({"mode":"system","proxy_url":null,"no_proxy":null})"},
      {R"(["custom","http://p:1","a"])", R"({"mode":"custom","proxy_url":"http://p:1","no_proxy":"a"})"},
      {R"({"mode":"system","extra":1})", "error: unknown field `extra`, expected one of `mode`, `proxy_url`, `no_proxy`"},
      {R"({"proxy_url":"x"})", "error: missing field `mode`"},
      {R"({"mode":"direct"})", "error: unknown variant `direct`, expected `system` or `custom`"},
      {R"({"mode":"system","no_proxy":5})", "error: invalid type: integer `5`, expected a string"},
      {R"(["system"])", "error: invalid length 1, expected struct Settings with 3 elements"},
      {R"("system")", "error: invalid type: string \"system\", expected struct Settings"},
  };
  for (const auto& c : cases) {
    auto v = base::json::parse(c.json);
    ASSERT_TRUE(v) << c.json;
    EXPECT_EQ(render(read_settings(*v)), c.out) << c.json;
  }
}

// GoogleTest builds a new fixture object for each test, so no config file carries over from one
// test to another.
class NetworkDir : public ::testing::Test {
 protected:
  // Cleaning up in the destructor also covers a test body that an ASSERT ends early.
  ~NetworkDir() override { fs::remove_all(dir); }
  fs::path dir = temp_dir();
};

TEST_F(NetworkDir, SaveStoresKeysAndTracksRestartRequired) {
  // The comment line and the API key belong to others and must survive in place. The old proxy
  // line has to be replaced where it stands, while the list key, not there yet, is appended at the
  // end.
  write(dir / "config", "# mine\nVRELL_API_KEY=k\nVRELL_HTTP_PROXY=http://old:1\n");
  // A leftover network.json next to a config: a successful save must delete it, so that the stored
  // settings live in one place.
  write(dir / "network.json", R"({"mode":"system"})");
  // The default StartupNetwork is plain system mode without an error. It is the active value that
  // each later save is compared with.
  NetworkState state(dir, StartupNetwork{});
  auto saved = save_network_settings(state, custom("HTTP://Proxy.Example.COM:3128/", " a , b "));
  ASSERT_TRUE(saved) << saved.error();
  // Saving alters what is stored and leaves the active value alone, so the two differ and a
  // restart is required.
  EXPECT_EQ(base::json::write_compact(*saved),
            R"({"saved":{"mode":"custom","proxy_url":"http://proxy.example.com:3128","no_proxy":"a,b"},)"
            R"("active":{"mode":"system","proxy_url":null,"no_proxy":null},"restart_required":true,"error":null,"supported":true})");
  EXPECT_EQ(read(dir / "config"), "# mine\nVRELL_API_KEY=k\nVRELL_HTTP_PROXY=http://proxy.example.com:3128\nVRELL_NO_PROXY=a,b\n");
  EXPECT_FALSE(fs::exists(dir / "network.json"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "config").c_str(), &st), 0);
  // The mask strips the file type bits. The helper created config with the process's default mode,
  // 0644 under the usual umask 022, so 0600 has to come from the save.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // System mode with a URL keeps only the list; the proxy key goes.
  saved = save_network_settings(state, system("http://p:3128", "localhost"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(read(dir / "config"), "# mine\nVRELL_API_KEY=k\nVRELL_NO_PROXY=localhost\n");
  EXPECT_EQ(saved->find("saved")->find("proxy_url")->is_null(), true);

  // Back to what is active: no restart needed; both keys gone.
  saved = save_network_settings(state, system(std::nullopt));
  ASSERT_TRUE(saved);
  // The comparison is with the settings active since start-up and not with the previous save,
  // which held "localhost" and differs from this one.
  EXPECT_EQ(*saved->find("restart_required"), Value(false));
  EXPECT_EQ(read(dir / "config"), "# mine\nVRELL_API_KEY=k\n");
}

TEST_F(NetworkDir, RefusedSaveChangesNothingAndStartupErrorStaysUntilASave) {
  // Simulates a start-up load that failed: the defaults are active and the message waits to be
  // shown.
  NetworkState state(dir, StartupNetwork{Settings{}, std::string("Cannot read. System / default is active.")});
  EXPECT_EQ(save_network_settings(state, custom("http://p:80")).error(),
            "This WebView build cannot use HTTP proxy port 80. Use another port (for example 8080).");
  // The refusal comes before any write, so not even an empty config appears.
  EXPECT_FALSE(fs::exists(dir / "config"));
  EXPECT_EQ(*get_network_settings(state)->find("error"), Value("Cannot read. System / default is active."));
  // This save equals the active settings, yet it still clears the error: success counts here, not
  // a change of value.
  ASSERT_TRUE(save_network_settings(state, system(std::nullopt)));
  EXPECT_TRUE(get_network_settings(state)->find("error")->is_null());
}

// Two things are pinned per case: what the program runs with, and what is left on disk. Any
// refused or unreadable source falls back to system mode with an error text. A network.json is
// removed when its content was taken over or when a proxy key in config outranks it, even if it
// holds garbage; one that could not be used stays for the user.
TEST_F(NetworkDir, StartupLoadTable) {
  const std::string parse_text = "Cannot parse saved network settings. Save a replacement in Advanced settings. System / default is active.";
  struct Case {
    // Doubles as the directory name below, so it must be unique and free of slashes; two equal
    // names would share their files.
    const char* name;
    // nullopt means that the file is not created, which differs from an empty file.
    std::optional<std::string> config;
    std::optional<std::string> legacy;
    std::string settings;
    std::optional<std::string> error;
    std::optional<std::string> config_after;  // nullopt: no config file
    bool legacy_after;
  } cases[] = {
      {"nothing stored", std::nullopt, std::nullopt, R"({"mode":"system","proxy_url":null,"no_proxy":null})", std::nullopt,
       std::nullopt, false},
      {"proxy key wins over network.json", "VRELL_HTTP_PROXY=http://P:3128/\n", R"({"mode":"system"})",
       R"({"mode":"custom","proxy_url":"http://p:3128","no_proxy":null})", std::nullopt,
       "VRELL_HTTP_PROXY=http://P:3128/\n", false},
      {"only the list key", "VRELL_NO_PROXY= a , b\n", "garbage",
       R"({"mode":"system","proxy_url":null,"no_proxy":"a,b"})", std::nullopt, "VRELL_NO_PROXY= a , b\n", false},
      {"refused key", "VRELL_HTTP_PROXY=http://p:80\n", std::nullopt,
       R"({"mode":"system","proxy_url":null,"no_proxy":null})",
       "Cannot parse saved network settings (This WebView build cannot use HTTP proxy port 80. Use another port (for "
       "example 8080).). Save a replacement in Advanced settings. System / default is active.",
       "VRELL_HTTP_PROXY=http://p:80\n", false},
      {"valid network.json migrates", std::nullopt, R"({"mode":"custom","proxy_url":"http://Q:8080","no_proxy":"x"})",
       R"({"mode":"custom","proxy_url":"http://q:8080","no_proxy":"x"})", std::nullopt,
       "VRELL_HTTP_PROXY=http://q:8080\nVRELL_NO_PROXY=x\n", false},
      {"network.json not JSON", std::nullopt, "{not json", R"({"mode":"system","proxy_url":null,"no_proxy":null})",
       parse_text, std::nullopt, true},
      {"network.json with a fourth member", std::nullopt, R"({"mode":"system","x":1})",
       R"({"mode":"system","proxy_url":null,"no_proxy":null})", parse_text, std::nullopt, true},
      {"network.json with a repeated member", std::nullopt, R"({"mode":"system","mode":"custom"})",
       R"({"mode":"system","proxy_url":null,"no_proxy":null})", parse_text, std::nullopt, true},
      {"network.json refused by the rules", std::nullopt, R"({"mode":"custom","proxy_url":"https://p:1"})",
       R"({"mode":"system","proxy_url":null,"no_proxy":null})", "Only HTTP proxies are supported. System / default is active.",
       std::nullopt, true},
      {"config too large", std::string(70000, '#'), std::nullopt, R"({"mode":"system","proxy_url":null,"no_proxy":null})",
       "Cannot read saved network settings. Check app config permissions, then save a replacement. System / default is "
       "active.",
       std::string(70000, '#'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path d = dir / c.name;
    fs::create_directories(d);
    if (c.config) write(d / "config", *c.config);
    if (c.legacy) write(d / "network.json", *c.legacy);
    StartupNetwork loaded = load_startup_settings(d);
    EXPECT_EQ(base::json::write_compact(to_value(loaded.settings)), c.settings);
    EXPECT_EQ(loaded.error, c.error);
    // One comparison covers presence and content: nullopt on both sides means no file was there
    // before the load or made by it.
    EXPECT_EQ(fs::exists(d / "config") ? std::optional<std::string>(read(d / "config")) : std::nullopt, c.config_after);
    EXPECT_EQ(fs::exists(d / "network.json"), c.legacy_after);
  }
  // A network.json that cannot be read (a directory in its place).
  fs::path d = dir / "unreadable";
  // A directory cannot be read as a file even by root, whereas permission bits would not stop a
  // test run as root. The text differs from the one for content that fails to parse.
  fs::create_directories(d / "network.json");
  EXPECT_EQ(load_startup_settings(d).error,
            "Cannot read saved network settings. Check app config permissions, then save a replacement. System / "
            "default is active.");
}

}  // namespace
}  // namespace desktop::network
