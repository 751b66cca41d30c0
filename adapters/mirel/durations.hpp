#pragma once
// Time limits of the relay connector: the session's waits, the initial authentication, writes and
// HTTP requests. Tests shrink them through VRELL_ACP_TEST_DURATIONS (milliseconds), with the names
// mirel_connect_auth, mirel_initial_auth, mirel_read, mirel_write, mirel_receive_poll,
// mirel_receive_deadline, mirel_presence_interval, mirel_presence_ack, mirel_publication_ack,
// mirel_reauth_ack, mirel_reconnect_pause, mirel_query_timeout, mirel_info_timeout,
// mirel_http_timeout, mirel_attachment_receipt, mirel_future_skew, mirel_author_memory.

#include <chrono>
#include <string_view>

namespace adapters::mirel {

struct Durations {
  using ms = std::chrono::milliseconds;
  ms connect_auth{40'000};        // connect and initial authentication as a whole
  ms initial_auth{20'000};        // the initial authentication's own deadline
  ms read{20'000};                // one wait for a message during the initial authentication
  ms write{20'000};               // one write to the relay
  ms receive_poll{100};           // one wait for a message in the session loop
  ms receive_deadline{20'000};    // the session's outer limit around that wait
  ms presence_interval{60'000};
  ms presence_ack{30'000};
  ms publication_ack{30'000};
  ms reauth_ack{20'000};
  ms reconnect_pause{1'000};
  ms query_timeout{10'000};       // the hosted query
  ms info_timeout{10'000};        // the relay information document
  ms http_timeout{120'000};       // every other request of the connector's HTTP client
  ms attachment_receipt{40'000};  // the chat bridge's wait for a file message's receipt
  // How far ahead of this clock a channel message may be dated. Kept below the admission table's
  // 600 s, so that a message the session can see again after a reconnect is still remembered there.
  ms future_skew{300'000};
  ms author_memory{60'000};       // how long an author's owner-or-sibling answer is reused

  static Durations from_env();
  static Durations parse(std::string_view text);
};

}  // namespace adapters::mirel
