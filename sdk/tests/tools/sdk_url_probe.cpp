// Prints how the configuration module normalises URLs, for the WHATWG cross-check in node: one
// JSON line of known hosts, then one JSON line per input line (inputs are JSON strings).

#include <iostream>
#include <string>

#include "base/json/json.hpp"
#include "sdk/config/config.hpp"

namespace {

// Success and failure both come out as a plain JSON string, the href or the error message, so
// whoever compares the output has to tell them apart by content.
base::json::Value result(const sdk::config::Result<base::url::Url>& r) {
  if (!r) return base::json::Value(std::string(sdk::config::message(r.error())));
  return base::json::Value(r->href());
}

}  // namespace

int main() {
  using namespace sdk::config;
  base::json::Object hosts;
  hosts.set("production_api", kProductionApiHost);
  hosts.set("development_api", kDevelopmentApiHost);
  hosts.set("production_agents", kProductionAgentsHost);
  hosts.set("development_agents", kDevelopmentAgentsHost);
  hosts.set("second_production_api", kSecondProductionApiHost);
  base::json::Array second_dev;
  for (auto h : kSecondDevelopmentApiHosts) second_dev.emplace_back(h);
  hosts.set("second_development_api", std::move(second_dev));
  std::cout << base::json::write_compact(hosts) << "\n";

  std::string line;
  while (std::getline(std::cin, line)) {
    auto input = base::json::parse(line);
    // A line that is not a JSON string ends the whole run with exit code 2; the lines answered
    // before it have already been written.
    if (!input || !input->is_string()) return 2;
    // A reference into input, valid only for this pass of the loop.
    const std::string& text = input->as_string();
    base::json::Object out;
    out.set("input", text);
    out.set("explicit", result(normalize_agents_base(text, true)));
    out.set("derived", result(normalize_agents_base(text, false)));
    out.set("ws", result(normalize_agents_ws_url(text)));
    auto parsed = base::url::Url::parse(text);
    // For text that does not parse, or has another scheme such as ws, the default_ws key is left
    // out instead of carrying an error.
    if (parsed && (parsed->scheme() == "http" || parsed->scheme() == "https")) {
      out.set("default_ws", result(default_agents_ws_url(*parsed)));
    }
    std::cout << base::json::write_compact(out) << "\n";
  }
  return 0;
}
