#include "bridge/backend/host_error.hpp"

#include "bridge/pool/capacity.hpp"

namespace bridge::backend {

namespace {

base::json::Value request_id(const base::json::Value& request) {
  const base::json::Value* id = request.is_object() ? request.find("id") : nullptr;
  return id ? *id : base::json::Value();
}

}  // namespace

base::json::Value host_error(const base::json::Value& request, std::string_view message) {
  return base::json::Object{
      {"jsonrpc", "2.0"},
      {"id", request_id(request)},
      {"error", base::json::Object{{"code", base::json::Number::from_int(-32603)}, {"message", std::string(message)}}}};
}

base::json::Value admission_error(const base::json::Value& request, const base::Error& error) {
  if (auto full = pool::capacity_full(error)) return full->frame(request_id(request));
  return host_error(request, error.message());
}

}  // namespace bridge::backend
