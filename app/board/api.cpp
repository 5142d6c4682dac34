/*
 * Translates board requests into single calls on Cards or Tasks and wraps what comes back as a
 * reply. The handlers keep no state and leave the checking of values to the operation they call.
 * What differs between them is how the status is found: from the `ok` of a result, from a plain
 * bool, from the presence of an `error` or `reason` key, or fixed at 200 with any refusal left in
 * the body.
 */
#include "board/api.hpp"

#include "board/cards.hpp"
#include "board/tasks.hpp"
#include "foundation/text.hpp"

namespace mossdeck::board::api {

namespace {

long long card_id(const Request& rq) { return rq.number("id"); }

// Keeps the JSON type of the value, unlike text_field, so the operation can tell a number, a list
// or an empty string apart. A missing key becomes null and looks the same as a null that was sent.
Json field(const Request& rq, const char* key) {
  auto it = rq.body.find(key);
  return it == rq.body.end() ? Json() : *it;
}

std::string text_field(const Request& rq, const char* key) { return text::str(rq.body, key); }

//! 200 when the result's `ok` is true, else 400.
Reply by_ok(const Json& result) { return http::json_reply(result, result.value("ok", false) == true ? 200 : 400); }

// For operations that return only a bool: the body is just `ok`, with no reason for a refusal.
Reply ok_flag(bool ok) { return http::json_reply(Json{{"ok", ok}}, ok ? 200 : 400); }

}  // namespace

Reply cards_list(Cards& c, const Request&) {
  Reply r;
  // The list comes as finished text and goes into the body as it is, without json_reply; the rest
  // of the reply keeps its defaults.
  r.body = *c.list_text();
  return r;
}

Reply card_get(Cards& c, const Request& rq) { return http::json_reply(c.get(card_id(rq))); }

Reply card_create(Cards& c, const Request& rq) {
  Json r = c.create(rq.body);
  // The presence of `error` decides, whatever its value; `ok` is not consulted.
  return http::json_reply(r, r.contains("error") ? 400 : 200);
}

Reply cards_clear_done(Cards& c, const Request&) { return http::json_reply(c.clear_done()); }

// Remove and purge answer 200 with `ok` false when refused.
Reply card_purge(Cards& c, const Request& rq) { return http::json_reply(c.purge(card_id(rq))); }
Reply card_remove(Cards& c, const Request& rq) { return http::json_reply(c.remove(card_id(rq))); }

// by_ok reads a result without an `ok` key as a refusal, so a success has to carry `ok` true to
// answer 200.
Reply card_stop(Cards& c, const Request& rq) { return by_ok(c.stop(card_id(rq))); }
Reply card_chat(Cards& c, const Request& rq) { return by_ok(c.chat(card_id(rq), text_field(rq, "text"))); }
Reply card_done(Cards& c, const Request& rq) { return ok_flag(c.force_done(card_id(rq))); }
Reply card_task(Cards& c, const Request& rq) { return by_ok(c.set_task(card_id(rq), field(rq, "task_id"))); }

Reply card_rename(Cards& c, const Request& rq) {
  Json r = c.rename(card_id(rq), text_field(rq, "title"));
  // An empty title is an answer (`ok` false, status 200); an unknown card is a refusal.
  return http::json_reply(r, r.contains("reason") ? 400 : 200);
}

Reply card_depends(Cards& c, const Request& rq) { return by_ok(c.set_depends(card_id(rq), field(rq, "depends_on"))); }
Reply card_move(Cards& c, const Request& rq) { return ok_flag(c.move(card_id(rq), text_field(rq, "status"))); }

Reply card_answer(Cards& c, const Request& rq) {
  // The values are matched to the fields of AnswerArgs by position. All are strings, so a changed
  // order would compile and silently mix them up.
  AnswerArgs a{text_field(rq, "text"), text_field(rq, "model"), text_field(rq, "perm"), text_field(rq, "effort"),
               text_field(rq, "account")};
  return ok_flag(c.answer(card_id(rq), a));
}

Reply card_compact(Cards& c, const Request& rq) { return by_ok(c.compact(card_id(rq))); }

// A refused or partly failed approval still answers 200: its messages say what happened.
Reply card_apply_fs(Cards& c, const Request& rq) { return http::json_reply(c.apply_fs(card_id(rq))); }

// Categories, tasks and the timeline answer 200 with their result, refusals included.
Reply categories_list(Tasks& t, const Request&) { return http::json_reply(t.cat_list()); }
Reply category_create(Tasks& t, const Request& rq) {
  return http::json_reply(t.cat_create(field(rq, "name"), field(rq, "color")));
}
Reply category_edit(Tasks& t, const Request& rq) {
  // A name or color left out of the body arrives as null, distinct from an empty string.
  return http::json_reply(t.cat_edit(rq.raw_param("id"), field(rq, "name"), field(rq, "color")));
}
Reply category_delete(Tasks& t, const Request& rq) { return http::json_reply(t.cat_delete(rq.raw_param("id"))); }
// Only the exact text "1" asks for all tasks; "true" counts as no.
Reply tasks_list(Tasks& t, const Request& rq) { return http::json_reply(t.task_list(rq.q("all") == "1")); }
Reply task_create(Tasks& t, const Request& rq) { return http::json_reply(t.task_create(rq.body)); }
Reply task_edit(Tasks& t, const Request& rq) { return http::json_reply(t.task_edit(rq.raw_param("id"), rq.body)); }
Reply task_complete(Tasks& t, const Request& rq) {
  // Completing only sets a status; task_reopen undoes it through the same call with "active".
  return http::json_reply(t.task_set_status(rq.raw_param("id"), "archived"));
}
Reply task_reopen(Tasks& t, const Request& rq) { return http::json_reply(t.task_set_status(rq.raw_param("id"), "active")); }
Reply task_delete(Tasks& t, const Request& rq) { return http::json_reply(t.task_delete(rq.raw_param("id"))); }
// The day count is passed on as a JSON string, "7" when absent, so timeline has to read the number
// from text.
Reply timeline(Tasks& t, const Request& rq) { return http::json_reply(t.timeline(Json(rq.q("days", "7")))); }

}  // namespace mossdeck::board::api
