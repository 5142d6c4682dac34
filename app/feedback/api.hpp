// HTTP handlers of feedback: POST /api/feedback and POST /api/i18n-missing.
#pragma once

#include "feedback/feedback.hpp"
#include "feedback/missing_log.hpp"
#include "http/message.hpp"

namespace mossdeck::feedback {

//! POST /api/feedback: the report of the body, sent; always status 200.
http::Reply post_feedback(const Feedback& feedback, const http::Request& req);
//! POST /api/i18n-missing: `strings` added to the log; always status 200.
http::Reply post_i18n_missing(MissingLog& log, const http::Request& req);

}  // namespace mossdeck::feedback
