// ravo_core.saas: the dashboard client's hand-over of written records. This build reads the
// remembered dashboard server and token; with no server remembered nothing more happens.
#include "python/db_block.h"
#include "python/modules.h"

namespace ravo::py {
namespace {

nb::module_ saas() { return nb::borrow<nb::module_>(nb::module_::import_("ravo_core.saas")); }

// The remembered (server, token): from the process cache, read again from the config table
// while no server is cached.
nb::object get_server_config() {
  nb::module_ m = saas();
  nb::dict cache = nb::borrow<nb::dict>(m.attr("__current_config"));
  nb::object server = cache["server"];
  bool empty = server.is_none() || (PyUnicode_Check(server.ptr()) && PyUnicode_GetLength(server.ptr()) == 0);
  if (empty) {
    with_session([&](nb::handle s) -> nb::object {
      nb::object config = models_attr("Config");
      cache["server"] = config.attr("get")(s, m.attr("SERVER_URL"));
      cache["token"] = config.attr("get")(s, m.attr("SERVER_TOKEN"));
      return nb::none();
    });
  }
  return nb::make_tuple(cache["server"], cache["token"]);
}

}  // namespace

void init_saas(nb::module_& root) {
  nb::module_ m = submodule(root, "saas", nullptr, true);
  m.attr("SERVER_URL") = "dashboard.server";
  m.attr("SERVER_TOKEN") = "dashboard.token";
  nb::dict cache;
  cache["server"] = nb::none();
  cache["token"] = nb::none();
  m.attr("__current_config") = cache;
  m.def("get_server_config", &get_server_config);
  m.def(
      "submit_record_to_dashboard",
      [](nb::handle record) {
        nb::object config = saas().attr("get_server_config")();
        if (config[0].is_none()) return;
        // Posting to a remembered server belongs to the dashboard client proper.
      },
      nb::arg("record"), "Submit a record to the dashboard");
}

}  // namespace ravo::py
