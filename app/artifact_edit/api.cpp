/*
 * Translates web requests into Editor calls: the JSON body or query supplies the strings, and the
 * Editor's answer goes back as JSON.
 */
#include "artifact_edit/api.hpp"

#include "artifact_edit/edit.hpp"
#include "http/streams.hpp"

namespace mossdeck::artifact_edit::api {

namespace {

// A missing key or a non-string value becomes "", leaving the refusal to the Editor's own checks.
std::string body_text(const Request& rq, const char* key) {
  auto it = rq.body.find(key);
  return it != rq.body.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

Reply edit(const Editor& e, const Request& rq, double heartbeat) {
  RegionEdit r;
  r.path = body_text(rq, "path");
  r.selected = body_text(rq, "selected");
  r.context = body_text(rq, "context");
  r.instruction = body_text(rq, "instruction");
  r.model = body_text(rq, "model");
  // `r` is captured by copy, so the work doesn't depend on `rq`; `e` is a reference and must
  // outlive it.
  return http::heartbeat_stream([&e, r] { return e.edit_region(r); }, heartbeat);
}

Reply backup(const Editor& e, const Request& rq) { return http::json_reply(e.backup(body_text(rq, "path"))); }

Reply undo(const Editor& e, const Request& rq) { return http::json_reply(e.undo(body_text(rq, "path"))); }

Reply xlsx(const Editor& e, const Request& rq) { return http::json_reply(e.read_xlsx(rq.q("path"))); }

}  // namespace mossdeck::artifact_edit::api
