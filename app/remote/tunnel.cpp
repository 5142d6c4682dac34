#include "remote/tunnel.hpp"

namespace mossdeck::remote {

Json tunnel_status() { return Json{{"running", false}, {"url", ""}, {"fixed", false}, {"reconnecting", false}}; }

void tunnel_start(Settings&) {}

}  // namespace mossdeck::remote
