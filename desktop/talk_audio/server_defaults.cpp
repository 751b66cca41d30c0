// The default devices from a PulseAudio-protocol server through libpulse's threaded main loop. The
// client subscribes to the server's own changes (a new default source or sink is one) and reads the
// server info again on each, so asking costs no round trip. It never starts a server; a connection
// that failed is tried again at most every few seconds, when asked.
#include <pulse/pulseaudio.h>

#include <condition_variable>
#include <mutex>

#include "desktop/talk_audio/server_defaults.hpp"

namespace desktop::talk_audio {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRetryAfter = std::chrono::seconds(3);

class PulseDefaults final : public ServerDefaults {
 public:
  ~PulseDefaults() override {
    std::lock_guard start(start_mutex_);
    if (!loop_) return;
    pa_threaded_mainloop_lock(loop_);
    drop_context();
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }

  std::optional<DefaultNames> current(std::chrono::milliseconds wait) override {
    {
      std::lock_guard start(start_mutex_);
      if (!loop_ && !start_failed_) {
        loop_ = pa_threaded_mainloop_new();
        if (loop_ && pa_threaded_mainloop_start(loop_) < 0) {
          pa_threaded_mainloop_free(loop_);
          loop_ = nullptr;
        }
        start_failed_ = loop_ == nullptr;
      }
      if (!loop_) return std::nullopt;
      // The loop's lock comes first, ours inside it, as in the loop's callbacks.
      pa_threaded_mainloop_lock(loop_);
      connect_if_due();
      pa_threaded_mainloop_unlock(loop_);
    }
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, wait, [this] { return state_ != State::Connecting; });
    if (state_ != State::Ready) return std::nullopt;
    return names_;
  }

 private:
  enum class State { Idle, Connecting, Ready, Failed };

  // With the loop locked.
  void connect_if_due() {
    {
      std::lock_guard lock(mutex_);
      if (state_ == State::Connecting || state_ == State::Ready) return;
      if (state_ == State::Failed && Clock::now() - failed_at_ < kRetryAfter) return;
      state_ = State::Connecting;
    }
    drop_context();
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "quellan-desktop");
    if (!context_) {
      fail();
      return;
    }
    pa_context_set_state_callback(context_, &PulseDefaults::on_state, this);
    pa_context_set_subscribe_callback(context_, &PulseDefaults::on_event, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) fail();
  }

  // With the loop locked.
  void drop_context() {
    if (!context_) return;
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }

  void fail() {
    {
      std::lock_guard lock(mutex_);
      state_ = State::Failed;
      failed_at_ = Clock::now();
      names_ = {};
    }
    cv_.notify_all();
  }

  void query(pa_context* c) {
    if (pa_operation* op = pa_context_get_server_info(c, &PulseDefaults::on_info, this)) pa_operation_unref(op);
    else fail();
  }

  static void on_state(pa_context* c, void* data) {
    auto* self = static_cast<PulseDefaults*>(data);
    switch (pa_context_get_state(c)) {
      case PA_CONTEXT_READY:
        if (pa_operation* op = pa_context_subscribe(c, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr)) pa_operation_unref(op);
        self->query(c);
        break;
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED:
        self->fail();
        break;
      default:
        break;
    }
  }

  static void on_event(pa_context* c, pa_subscription_event_type_t type, std::uint32_t, void* data) {
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SERVER) {
      static_cast<PulseDefaults*>(data)->query(c);
    }
  }

  static void on_info(pa_context*, const pa_server_info* info, void* data) {
    auto* self = static_cast<PulseDefaults*>(data);
    DefaultNames names;
    if (info && info->default_source_name) names.input = info->default_source_name;
    if (info && info->default_sink_name) names.output = info->default_sink_name;
    {
      std::lock_guard lock(self->mutex_);
      self->names_ = std::move(names);
      self->state_ = State::Ready;
    }
    self->cv_.notify_all();
  }

  std::mutex start_mutex_;
  bool start_failed_ = false;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;  // the loop's lock guards it

  std::mutex mutex_;
  std::condition_variable cv_;
  State state_ = State::Idle;
  Clock::time_point failed_at_;
  DefaultNames names_;
};

}  // namespace

std::shared_ptr<ServerDefaults> pulse_defaults() { return std::make_shared<PulseDefaults>(); }

}  // namespace desktop::talk_audio
