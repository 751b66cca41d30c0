// Precompiled for every target: the standard headers and fmt that nearly every file includes.
#pragma once
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>
#include <fmt/core.h>
#include <fmt/format.h>
