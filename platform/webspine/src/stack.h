// The one HTTP stack of the process: the URL handler table, the hooks, the
// sessions and the listeners. The HT_ functions reach it through GetStack().
#pragma once
#include "hooks.h"
#include "server.h"
#include "session_table.h"
#include "url_registry.h"

namespace webspine {

struct Stack {
  Hooks hooks;
  SessionTable sessions{&hooks};
  UrlRegistry urls;
  Server server{this};  // last: stopped before the rest goes away
};

Stack& GetStack();

}  // namespace webspine
