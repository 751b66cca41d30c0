#include "sdk/host_access/host_access.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/error/error.hpp"
#include "base/text/text.hpp"

namespace sdk::host_access {

namespace {

std::unexpected<HostError> system_error(int err) {
  return std::unexpected(HostError::transport(base::Error::from_errno(err).message()));
}

}  // namespace

std::string HostError::display() const {
  switch (kind) {
    case Kind::UnexpectedBoundEndpoint: return "host returned an unexpected bound endpoint: " + text;
    case Kind::Unavailable: return "host exposure unavailable";
    case Kind::InvalidPayload: return "invalid host payload: " + text;
    case Kind::Transport: return "host call transport failed: " + text;
  }
  return text;
}

std::expected<Resource, HostError> validate_exec_publication(Resource resource) {
  auto* exec = std::get_if<ExecResource>(&resource);
  if (!exec) return resource;
  if (exec->argv.empty() || exec->argv.front().empty() || exec->timeout > kMaxPublishedExecTimeout) {
    return std::unexpected(HostError::transport("invalid exec publication"));
  }
  std::string dir;
  if (exec->cwd) {
    dir = *exec->cwd;
  } else {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) == nullptr) return system_error(errno);
    dir = buf;
  }
  char* resolved = ::realpath(dir.c_str(), nullptr);
  if (resolved == nullptr) return system_error(errno);
  std::string canonical(resolved);
  std::free(resolved);
  struct stat st{};
  if (::stat(canonical.c_str(), &st) != 0) return system_error(errno);
  if (!S_ISDIR(st.st_mode)) return std::unexpected(HostError::transport("invalid working directory"));
  if (!base::text::is_valid_utf8(canonical)) return std::unexpected(HostError::transport("non-Unicode working directory"));
  exec->cwd = std::move(canonical);
  return resource;
}

}  // namespace sdk::host_access
