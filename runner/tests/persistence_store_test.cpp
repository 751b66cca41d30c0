#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/async/runtime.hpp"
#include "runner/persistence/store.hpp"

namespace runner::persistence {
namespace {

namespace asio = boost::asio;

std::filesystem::path fresh(std::string_view name) {
  auto dir = std::filesystem::path(::testing::TempDir()) / (std::string(name) + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

TEST(InventoryStoreTest, BackToBackStartsGetDistinctPortsAndWritesReachTheFile) {
  base::async::Runtime rt(base::async::RuntimeOptions{2, 2});
  const auto dir = fresh("inventory-store");
  auto store = Store::create(dir, [](std::uint16_t) { return false; });
  ASSERT_TRUE(store);
  auto first = AssignmentRecord::make("as-1", "ag-1", 1);
  auto second = AssignmentRecord::make("as-2", "ag-2", 1);
  auto [a, b] = rt.block_on([](Store s, AssignmentRecord x, AssignmentRecord y)
                                -> asio::awaitable<std::pair<base::Result<AssignmentRecord>, base::Result<AssignmentRecord>>> {
    auto op1 = s.prepare_start(std::move(x), std::nullopt);
    auto op2 = s.prepare_start(std::move(y), std::nullopt);
    auto r1 = co_await std::move(op1);
    auto r2 = co_await std::move(op2);
    co_return std::pair(std::move(r1), std::move(r2));
  }(*store, first, second));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->mcp_port, 18521);
  EXPECT_EQ(b->mcp_port, 18522);
  // Reads served from memory agree with the file written through.
  auto on_disk = load_agents(dir);
  ASSERT_TRUE(on_disk);
  ASSERT_EQ(on_disk->assignments.size(), 2u);
  EXPECT_EQ(on_disk->assignments[1].mcp_port, 18522);

  auto removed = rt.block_on([](Store s) -> asio::awaitable<base::Result<std::optional<AssignmentRecord>>> {
    auto op1 = s.remove("ag-1");
    auto gone = co_await std::move(op1);
    if (!gone) co_return std::unexpected(gone.error());
    auto op2 = s.remove("nobody");
    auto none = co_await std::move(op2);
    if (!none) co_return std::unexpected(none.error());
    auto op3 = s.get("ag-1");
    co_return co_await std::move(op3);
  }(*store));
  ASSERT_TRUE(removed);
  EXPECT_FALSE(*removed);
  EXPECT_EQ(load_agents(dir)->assignments.size(), 1u);

  // The freed port goes to the next new assignment.
  auto third = rt.block_on([](Store s) -> asio::awaitable<base::Result<AssignmentRecord>> {
    auto op = s.prepare_start(AssignmentRecord::make("as-3", "ag-3", 1), std::nullopt);
    co_return co_await std::move(op);
  }(*store));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->mcp_port, 18521);
}

TEST(InventoryStoreTest, FileErrorsReachTheCallerAndLeaveTheFile) {
  base::async::Runtime rt(base::async::RuntimeOptions{2, 2});
  const auto dir = fresh("inventory-broken");
  std::filesystem::create_directories(dir);
  {
    std::ofstream out(dir / "agents.json");
    out << "{not json";
  }
  auto store = Store::create(dir);
  ASSERT_TRUE(store);
  auto listed = rt.block_on([](Store s) -> asio::awaitable<base::Result<std::vector<AssignmentRecord>>> {
    auto op = s.list();
    co_return co_await std::move(op);
  }(*store));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), "parse " + (dir / "agents.json").string());
}

}  // namespace
}  // namespace runner::persistence
