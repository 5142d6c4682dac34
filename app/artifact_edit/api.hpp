// HTTP handlers of the region edit, its backup and undo, and the workbook preview.
#pragma once

#include "http/message.hpp"

namespace mossdeck::artifact_edit {

class Editor;

namespace api {

using http::Reply;
using http::Request;

//! POST /api/artifacts/edit {path, selected, context, instruction, model}: blank lines
//! every `heartbeat` seconds while the CLI works, then the result as the last line.
Reply edit(const Editor& e, const Request& rq, double heartbeat);
//! POST /api/artifacts/backup {path}
Reply backup(const Editor& e, const Request& rq);
//! POST /api/artifacts/undo {path}
Reply undo(const Editor& e, const Request& rq);
//! GET /api/xlsx?path=
Reply xlsx(const Editor& e, const Request& rq);

}  // namespace api
}  // namespace mossdeck::artifact_edit
