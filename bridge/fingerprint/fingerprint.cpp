#include "bridge/fingerprint/fingerprint.hpp"

#include "base/encode/encode.hpp"
#include "base/json/json.hpp"

namespace bridge::fingerprint {

namespace {

using base::json::Array;
using base::json::Object;
using base::json::Value;

const std::string* string_member(const Value& v, std::string_view key) {
  const Value* m = v.find(key);
  return m ? m->if_string() : nullptr;
}

bool is_text_block(const Value& v) {
  const std::string* type = string_member(v, "type");
  return type && *type == "text";
}

// "data:image/png;base64,AAAA": the part before the first comma names an inline base64 image.
bool inline_base64_image(const Value& v) {
  const std::string* s = v.if_string();
  if (!s) return false;
  std::string_view head(*s);
  if (auto comma = head.find(','); comma != std::string_view::npos) head = head.substr(0, comma);
  return head.starts_with("data:image/") && head.ends_with(";base64");
}

template <class Pred>
void erase_if(Array& a, Pred pred) {
  std::erase_if(a, pred);
}

}  // namespace

bool replay::binary(const Value& block) {
  const std::string* type = string_member(block, "type");
  if (!type) return false;
  if (*type == "image" || *type == "audio") return true;
  if (*type == "resource") {
    const Value* resource = block.find("resource");
    return resource && resource->is_object() && resource->as_object().contains("blob");
  }
  return false;
}

bool replay::retain(Value& message) {
  const std::string* method = string_member(message, "method");
  if (!method || *method != "session/update" || message.find("id")) return true;
  Value* params = message.find("params");
  if (!params || !params->is_object()) return true;
  Value* update = params->find("update");
  if (!update) return true;
  const std::string* kind_ptr = string_member(*update, "sessionUpdate");
  if (!kind_ptr) return true;
  const std::string kind = *kind_ptr;
  if (kind == "tool_call" || kind == "tool_call_update") {
    if (Value* raw = update->find("rawOutput")) {
      if (Value* attachments = raw->find("attachments"); attachments && attachments->is_array()) {
        for (Value& element : attachments->as_array()) {
          if (Object* o = element.if_object()) {
            if (const Value* url = o->find("url"); url && inline_base64_image(*url)) o->erase("url");
          }
        }
      }
    }
    if (Value* content = update->find("content"); content && content->is_array()) {
      erase_if(content->as_array(), [](const Value& e) {
        const std::string* type = string_member(e, "type");
        const Value* inner = e.find("content");
        return type && *type == "content" && inner && replay::binary(*inner);
      });
    }
    return true;
  }
  if (kind == "compaction_update") {
    if (Value* summary = update->find("summary"); summary && summary->is_array()) {
      erase_if(summary->as_array(), [](const Value& e) { return replay::binary(e); });
    }
    return true;
  }
  return !replay::dropped_whole(kind, *update);
}

bool replay::dropped_whole(std::string_view kind, const Value& update) {
  if (kind != "user_message_chunk" && kind != "agent_message_chunk" && kind != "agent_thought_chunk" &&
      kind != "compaction_summary_chunk")
    return false;
  const Value* content = update.find("content");
  return content && binary(*content);
}


Value digest::canonical(const Value& value) { return base::json::canonical(value); }

void Fingerprint::start_entry(Value entry) {
  ++count_;
  entry_ = std::move(entry);
}

void Fingerprint::observe(const Value& original) {
  const std::string* method = string_member(original, "method");
  if (!method || *method != "session/update") return;
  const Value* params = original.find("params");
  const Value* update = params ? params->find("update") : nullptr;
  if (!update) return;
  const std::string* kind = string_member(*update, "sessionUpdate");
  if (!kind) return;
  // Slimming changes tool calls and compaction updates in place, so only they are copied first.
  // Any other update it keeps or drops whole (message chunks holding binary content are dropped),
  // and that is read off the message as it is.
  if (*kind == "tool_call" || *kind == "tool_call_update" || *kind == "compaction_update") {
    Value message = original;
    if (!replay::retain(message)) return;
    const Value& slim = *message.find("params")->find("update");
    apply(slim, *string_member(slim, "sessionUpdate"));
    return;
  }
  if (!original.find("id") && replay::dropped_whole(*kind, *update)) return;
  apply(*update, *kind);
}

void Fingerprint::apply(const Value& update_value, const std::string& kind) {
  const Value* update = &update_value;

  if (kind == "tool_call" || kind == "tool_call_update") {
    const std::string* id = string_member(*update, "toolCallId");
    if (!id) return;
    if (tool_call_ids_.insert(*id).second) {
      start_entry(Object{{"kind", "tool_call"}, {"toolCallId", *id}, {"fields", Object{}}});
      chunk_.reset();
    }
    const std::string* entry_kind = string_member(entry_, "kind");
    const std::string* entry_id = string_member(entry_, "toolCallId");
    if (entry_kind && *entry_kind == "tool_call" && entry_id && *entry_id == *id) {
      Object& fields = entry_.as_object()["fields"].as_object();
      for (const char* key : {"title", "kind", "status", "content", "locations", "rawInput", "rawOutput"}) {
        if (const Value* v = update->find(key)) fields.set(key, *v);
      }
    }
    return;
  }

  if (kind == "compaction_update" || kind == "compaction_summary_chunk") {
    const std::string* id = string_member(*update, "compactionId");
    if (!id) return;
    if (compaction_ids_.insert(*id).second) {
      start_entry(Object{{"kind", "compaction"}, {"compactionId", *id}, {"status", "in_progress"}});
      chunk_.reset();
    }
    const std::string* entry_kind = string_member(entry_, "kind");
    const std::string* entry_id = string_member(entry_, "compactionId");
    if (entry_kind && *entry_kind == "compaction" && entry_id && *entry_id == *id) {
      Object& entry = entry_.as_object();
      for (const char* key : {"status", "summary", "error"}) {
        if (const Value* v = update->find(key)) entry.set(key, *v);
      }
      if (kind == "compaction_summary_chunk") {
        Value& summary = entry["summary"];
        if (!summary.is_array()) summary = Array{};
        const Value* content = update->find("content");
        summary.as_array().push_back(content ? *content : Value());
      }
    }
    return;
  }

  if (kind == "user_message_chunk" || kind == "agent_message_chunk") {
    const Value* content_ptr = update->find("content");
    Value content = content_ptr ? *content_ptr : Value();
    if (is_text_block(content)) {
      const std::string* text = string_member(content, "text");
      if (text && text->empty()) return;
    }
    std::optional<std::string> message_id;
    if (const std::string* m = string_member(*update, "messageId")) message_id = *m;
    Chunk chunk{kind, message_id};
    if (chunk_ && *chunk_ == chunk) {
      Value* entry_content = entry_.find("content");
      if (entry_content && is_text_block(content) && is_text_block(*entry_content)) {
        Value* old_text = entry_content->find("text");
        const std::string* new_text = string_member(content, "text");
        if (old_text && old_text->is_string() && new_text) old_text->as_string() += *new_text;
        return;
      }
    }
    start_entry(Object{{"kind", kind}, {"content", std::move(content)}});
    chunk_ = std::move(chunk);
  }
}

std::string Fingerprint::digest_text() const {
  // The text of [count, entry] written around the entry, which is not copied for it.
  std::string text = "[";
  text += base::json::write_canonical(Value(count_));
  text += ',';
  text += base::json::write_canonical(entry_);
  text += ']';
  return text;
}

std::string Fingerprint::digest() const {
  std::string text = digest_text();
  auto d = base::encode::sha1(base::encode::as_bytes(text));
  return base::encode::hex_encode(d);
}

void SessionState::begin(const std::string& key, std::string_view method) {
  if (method == "session/cancel") return;
  if (!in_flight_.empty()) {
    overlapped_ = true;
    committed_.reset();
  }
  in_flight_.insert(key);
  if (method == "session/new" || method == "session/load") {
    turn_ = Turn{key, Fingerprint{}};
  } else if (committed_) {
    committed_->clear_chunk();
  }
}

void SessionState::complete(const std::string& key, bool success) {
  if (in_flight_.erase(key) == 0) return;
  if (turn_ && turn_->key == key) {
    Fingerprint fp = std::move(turn_->fingerprint);
    turn_.reset();
    if (!success || overlapped_) {
      committed_.reset();
    } else {
      committed_ = std::move(fp);
    }
  }
  if (committed_) committed_->clear_chunk();
  if (in_flight_.empty()) overlapped_ = false;
}

void SessionState::observe(const Value& message, const std::optional<std::string>& native) {
  const std::string* method = string_member(message, "method");
  if (!method || *method != "session/update") return;
  if (!native) {
    overlapped_ = true;
    committed_.reset();
    return;
  }
  const Value* params = message.find("params");
  const std::string* session = params ? string_member(*params, "sessionId") : nullptr;
  if (!session || *session != *native || overlapped_) return;
  if (turn_) {
    turn_->fingerprint.observe(message);
  } else if (committed_) {
    committed_->observe(message);
  }
}

void SessionState::reset_after_failure() {
  if (!in_flight_.empty()) committed_.reset();
  turn_.reset();
  in_flight_.clear();
  overlapped_ = false;
}

std::optional<std::string> SessionState::digest() const {
  if (overlapped_ || turn_ || !in_flight_.empty() || !committed_) return std::nullopt;
  return committed_->digest();
}

}  // namespace bridge::fingerprint
