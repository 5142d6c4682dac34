// HTTP handlers of the board: cards, categories, tasks and the timeline.
//
// Each handler reads the request, calls one operation and picks the status. Card ids come
// from the fourth path segment (anything not an integer is 0, which matches no card);
// category and task ids are the path's `{id}` text, "bad id" when it is not a number.
// Refusals of stop, chat, done, move, answer and compact answer 400; so do a create, link,
// rename or attach that names an unknown card or task or closes a dependency cycle.
#pragma once

#include "http/message.hpp"

namespace mossdeck::board {

class Cards;
class Tasks;

namespace api {

using http::Reply;
using http::Request;

Reply cards_list(Cards& c, const Request& rq);
Reply card_get(Cards& c, const Request& rq);
Reply card_create(Cards& c, const Request& rq);
Reply cards_clear_done(Cards& c, const Request& rq);
Reply card_purge(Cards& c, const Request& rq);
Reply card_remove(Cards& c, const Request& rq);
Reply card_stop(Cards& c, const Request& rq);
Reply card_chat(Cards& c, const Request& rq);
Reply card_done(Cards& c, const Request& rq);
Reply card_task(Cards& c, const Request& rq);
Reply card_rename(Cards& c, const Request& rq);
Reply card_depends(Cards& c, const Request& rq);
Reply card_move(Cards& c, const Request& rq);
Reply card_answer(Cards& c, const Request& rq);
Reply card_compact(Cards& c, const Request& rq);
//! Approval of the card's file operations: 200 with `{ok, results}`, also when `ok` is false.
Reply card_apply_fs(Cards& c, const Request& rq);

Reply categories_list(Tasks& t, const Request& rq);
Reply category_create(Tasks& t, const Request& rq);
Reply category_edit(Tasks& t, const Request& rq);
Reply category_delete(Tasks& t, const Request& rq);
Reply tasks_list(Tasks& t, const Request& rq);
Reply task_create(Tasks& t, const Request& rq);
Reply task_edit(Tasks& t, const Request& rq);
Reply task_complete(Tasks& t, const Request& rq);
Reply task_reopen(Tasks& t, const Request& rq);
Reply task_delete(Tasks& t, const Request& rq);
Reply timeline(Tasks& t, const Request& rq);

}  // namespace api
}  // namespace mossdeck::board
