#pragma once
// The v1 evidence dictionary that `materialize_artifact` publishes: its check, the check of the
// backend's publication receipt, and the summary text the agent gets back.

#include <string>
#include <string_view>

#include "base/error/error.hpp"
#include "base/json/value.hpp"

namespace bridge::attachments {

// The artifact's `data` object (a view into `artifact`), or the first fault's text.
base::Result<const base::json::Object*> validated_artifact_fields(const base::json::Value& artifact);

// Checks an `artifactPublishResult` against its request; the revision link as the URL parser
// serialises it.
base::Result<std::string> checked_receipt(const base::json::Value& receipt, std::string_view session,
                                          std::string_view request_id);

// "{title} ({n} fields)." with the scalar members, the pending-question note, a line feed and the
// link.
std::string evidence_summary(const base::json::Value& artifact, const base::json::Object& data, std::string_view link);

}  // namespace bridge::attachments
