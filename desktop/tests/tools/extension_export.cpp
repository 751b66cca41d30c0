// The program's own chrome_extension_export, for the browser tests: exports into
// $HOME/Downloads/Quellan Selected Tab and prints the answer, or the error on stderr (status 1).
#include <iostream>

#include "base/json/json.hpp"
#include "desktop/account/account.hpp"

const desktop::assets::TableData& quellan_main_assets();

int main() {
  auto exported = desktop::account::chrome_extension_export(desktop::assets::EmbeddedAssets(quellan_main_assets()),
                                                            "com.quellan.desktop.dev");
  if (!exported) {
    std::cerr << exported.error() << std::endl;
    return 1;
  }
  std::cout << base::json::write_compact(*exported) << std::endl;
  return 0;
}
