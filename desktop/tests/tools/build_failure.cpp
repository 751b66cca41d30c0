// The window shell run as the program runs it, with one more set-up step that throws as a window
// that cannot be made would (build_failure_test.cpp).
#include <stdexcept>

#include "desktop/lib/run.hpp"
#include "desktop/shell/shell.hpp"

const desktop::assets::TableData& quellan_test_assets();

int main(int argc, char** argv) {
  auto context = desktop::lib::build_context(quellan_test_assets());
  auto builder = desktop::lib::make_builder();
  if (auto prepared = desktop::lib::prepare_network(context, builder); !prepared) return 3;
  builder.setup.push_back([](desktop::shell::AppHandle&) { throw std::runtime_error("no display for the window"); });
  return desktop::shell::run(std::move(context), std::move(builder), argc, argv, {});
}
