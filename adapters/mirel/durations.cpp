/*
 * Starts from the default limits and replaces those that an override text names. from_env takes
 * that text from the environment and parse applies it, so a limit that is not mentioned keeps its
 * default.
 */
#include "adapters/mirel/durations.hpp"

#include <cstdlib>
#include <utility>

#include "base/text/duration_overrides.hpp"

namespace adapters::mirel {

Durations Durations::from_env() {
  const char* text = std::getenv("VRELL_ACP_TEST_DURATIONS");
  return text ? parse(text) : Durations{};
}

Durations Durations::parse(std::string_view text) {
  Durations d;
  // Maps each public name to a pointer to member, so one assignment serves every field. A new
  // limit needs a row here, or its override has no effect.
  const std::pair<std::string_view, ms Durations::*> names[] = {
      {"mirel_connect_auth", &Durations::connect_auth},
      {"mirel_initial_auth", &Durations::initial_auth},
      {"mirel_read", &Durations::read},
      {"mirel_write", &Durations::write},
      {"mirel_receive_poll", &Durations::receive_poll},
      {"mirel_receive_deadline", &Durations::receive_deadline},
      {"mirel_presence_interval", &Durations::presence_interval},
      {"mirel_presence_ack", &Durations::presence_ack},
      {"mirel_publication_ack", &Durations::publication_ack},
      {"mirel_reauth_ack", &Durations::reauth_ack},
      {"mirel_reconnect_pause", &Durations::reconnect_pause},
      {"mirel_query_timeout", &Durations::query_timeout},
      {"mirel_info_timeout", &Durations::info_timeout},
      {"mirel_http_timeout", &Durations::http_timeout},
      {"mirel_attachment_receipt", &Durations::attachment_receipt},
      {"mirel_future_skew", &Durations::future_skew},
      {"mirel_author_memory", &Durations::author_memory},
  };
  // A name missing from the table matches no row and is ignored without an error.
  base::text::for_each_duration_override(text, [&](std::string_view name, std::chrono::milliseconds value) {
    for (const auto& [known, member] : names)
      if (known == name) d.*member = value;
  });
  return d;
}

}  // namespace adapters::mirel
