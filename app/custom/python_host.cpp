// Python.h must come first: it sets feature macros the C library headers then see.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "custom/python_host.hpp"

#include <mutex>
#include <utility>
#include <vector>

#ifndef MOSSDECK_PYTHON_HOME
#define MOSSDECK_PYTHON_HOME ""
#endif

namespace mossdeck::custom {

namespace {

//! The host's own helpers, run once in a namespace of their own. A module is made from its
//! file's spec as the standard recipe does; a failed load leaves nothing in sys.modules.
//! A call's answer is checked and serialised here, so that a bad one is an exception
//! like any other.
constexpr const char* HELPERS = R"py(
import importlib.util, json, sys

def _load(name, path):
    spec = importlib.util.spec_from_file_location(name, path)
    if spec is None or spec.loader is None:
        raise ImportError("cannot load " + path)
    mod = importlib.util.module_from_spec(spec)
    # From the source every time: cached bytecode is judged by the file's time in whole
    # seconds and its size, so a plug-in changed within the second of its last load would
    # run as it was.
    with open(path, "rb") as f:
        code = compile(f.read(), path, "exec", dont_inherit=True)
    sys.modules[name] = mod
    try:
        exec(code, mod.__dict__)
    except BaseException:
        if sys.modules.get(name) is mod:
            del sys.modules[name]
        raise
    return mod

def _call(mod, method, subpath, payload, query):
    handle = getattr(mod, "handle", None)
    if not callable(handle):
        return None
    res = handle(method, subpath, json.loads(payload), json.loads(query))
    if not isinstance(res, (tuple, list)) or len(res) != 2:
        raise TypeError("handle() must return (status, object), not %s" % type(res).__name__)
    status, obj = res
    if isinstance(status, bool) or not isinstance(status, int):
        raise TypeError("status must be an integer, not %s" % type(status).__name__)
    if not 100 <= status <= 599:
        raise ValueError("status must be an HTTP status from 100 to 599, not %d" % status)
    return status, json.dumps(obj, ensure_ascii=False, allow_nan=False).encode("utf-8")

def _forget(name, mod):
    if sys.modules.get(name) is mod:
        del sys.modules[name]
)py";

//! The process's interpreter: started once, never finalised.
struct Interpreter {
  std::once_flag once;
  bool ok = false;
  std::string error;  //!< why it could not start
  PyObject* load = nullptr;
  PyObject* call = nullptr;
  PyObject* forget = nullptr;
  //! Modules whose last owner let go, with their names, waiting for a holder of the GIL.
  std::mutex retired_mu;
  std::vector<std::pair<PyObject*, std::string>> retired;
};

Interpreter& interpreter() {
  // CPython is one per process; so is this record of it.
  static Interpreter* it = new Interpreter;  // never destroyed: plug-in threads may outlive main
  return *it;
}

std::string status_text(const PyStatus& st) {
  std::string s = st.func ? std::string(st.func) + ": " : "";
  return s + (st.err_msg ? st.err_msg : "failed");
}

void start(Interpreter& in) {
  PyPreConfig pre;
  PyPreConfig_InitIsolatedConfig(&pre);
  pre.utf8_mode = 1;
  PyStatus st = Py_PreInitialize(&pre);
  if (PyStatus_Exception(st)) {
    in.error = "the Python interpreter could not start: " + status_text(st);
    return;
  }
  PyConfig cfg;
  PyConfig_InitIsolatedConfig(&cfg);
  cfg.install_signal_handlers = 0;
  cfg.buffered_stdio = 0;
  // No __pycache__ in the user's feature folders, nor in the system's library.
  cfg.write_bytecode = 0;
  cfg.parse_argv = 0;
  // The distribution's Python that we were built against, never the first python3 on
  // PATH (a version manager's shim may stand there).
  const std::string home = MOSSDECK_PYTHON_HOME;
  st = home.empty() ? PyStatus_Ok() : PyConfig_SetBytesString(&cfg, &cfg.home, home.c_str());
  if (!PyStatus_Exception(st)) st = PyConfig_SetBytesString(&cfg, &cfg.program_name, "mossdeck");
  if (!PyStatus_Exception(st)) st = Py_InitializeFromConfig(&cfg);
  PyConfig_Clear(&cfg);
  if (PyStatus_Exception(st)) {
    in.error = "the Python interpreter could not start: " + status_text(st);
    return;
  }
  PyObject* ns = PyDict_New();
  PyDict_SetItemString(ns, "__builtins__", PyEval_GetBuiltins());
  PyObject* r = PyRun_String(HELPERS, Py_file_input, ns, ns);
  if (r) {
    in.load = PyDict_GetItemString(ns, "_load");
    in.call = PyDict_GetItemString(ns, "_call");
    in.forget = PyDict_GetItemString(ns, "_forget");
    Py_XINCREF(in.load);
    Py_XINCREF(in.call);
    Py_XINCREF(in.forget);
    Py_DECREF(r);
    in.ok = in.load && in.call && in.forget;
  }
  if (!in.ok) {
    PyErr_Clear();
    in.error = "the plug-in host could not start";
  }
  Py_DECREF(ns);
  // From here on the lock is taken by whoever calls in, and by nobody in between.
  PyEval_SaveThread();
}

//! Started, or why not.
bool ensure_started(std::string& error) {
  Interpreter& in = interpreter();
  std::call_once(in.once, [&in] { start(in); });
  if (!in.ok) error = in.error;
  return in.ok;
}

//! The message of the pending exception, cleared: its text, or its type's name when the
//! text is empty or cannot be had. Never PyErr_Print: it exits the process on SystemExit.
std::string take_error() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  std::string msg;
  if (value) {
    if (PyObject* s = PyObject_Str(value)) {
      Py_ssize_t n = 0;
      if (const char* u = PyUnicode_AsUTF8AndSize(s, &n)) msg.assign(u, static_cast<std::size_t>(n));
      Py_DECREF(s);
    }
    PyErr_Clear();
  }
  if (msg.empty() && type && PyType_Check(type)) msg = reinterpret_cast<PyTypeObject*>(type)->tp_name;
  if (msg.empty()) msg = "unknown error";
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  return msg;
}

//! Holds the GIL for one scope, and first releases the modules waiting for it.
class Gil {
 public:
  Gil() : state_(PyGILState_Ensure()) {
    Interpreter& in = interpreter();
    std::vector<std::pair<PyObject*, std::string>> dead;
    {
      std::lock_guard<std::mutex> hold(in.retired_mu);
      dead.swap(in.retired);
    }
    for (auto& [mod, name] : dead) {
      PyObject* r = PyObject_CallFunction(in.forget, "sO", name.c_str(), mod);
      if (r) Py_DECREF(r);
      else PyErr_Clear();
      Py_DECREF(mod);
    }
  }
  ~Gil() { PyGILState_Release(state_); }
  Gil(const Gil&) = delete;
  Gil& operator=(const Gil&) = delete;

 private:
  PyGILState_STATE state_;
};

PyObject* text_object(const std::string& s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

}  // namespace

class Plugin {
 public:
  Plugin(PyObject* module, std::string name) : module_(module), name_(std::move(name)) {}
  ~Plugin() {
    Interpreter& in = interpreter();
    std::lock_guard<std::mutex> hold(in.retired_mu);
    in.retired.emplace_back(module_, std::move(name_));
  }
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;
  PyObject* module() const { return module_; }

 private:
  PyObject* module_;  //!< a strong reference, released under the GIL
  std::string name_;
};

std::shared_ptr<Plugin> load_plugin(const fs::path& file, const std::string& name, std::string& error) {
  if (!ensure_started(error)) return nullptr;
  Interpreter& in = interpreter();
  Gil gil;
  PyObject* py_name = text_object(name);
  PyObject* py_path = PyUnicode_DecodeFSDefault(file.c_str());
  PyObject* mod = nullptr;
  if (py_name && py_path) mod = PyObject_CallFunctionObjArgs(in.load, py_name, py_path, nullptr);
  Py_XDECREF(py_name);
  Py_XDECREF(py_path);
  if (!mod) {
    error = take_error();
    return nullptr;
  }
  return std::make_shared<Plugin>(mod, name);
}

std::optional<CallResult> call_plugin(const Plugin& plugin, const std::string& method, const std::string& subpath,
                                      const std::string& payload, const std::string& query) {
  Interpreter& in = interpreter();
  Gil gil;
  PyObject* args[4] = {text_object(method), text_object(subpath), text_object(payload), text_object(query)};
  PyObject* res = nullptr;
  if (args[0] && args[1] && args[2] && args[3])
    res = PyObject_CallFunctionObjArgs(in.call, plugin.module(), args[0], args[1], args[2], args[3], nullptr);
  for (PyObject* a : args) Py_XDECREF(a);
  CallResult out;
  if (!res) {
    out.error = take_error();
    return out;
  }
  if (res == Py_None) {
    Py_DECREF(res);
    return std::nullopt;
  }
  // (status, bytes), as the helper built it.
  PyObject* status = PyTuple_GetItem(res, 0);
  PyObject* body = PyTuple_GetItem(res, 1);
  char* data = nullptr;
  Py_ssize_t n = 0;
  if (status && body && PyBytes_AsStringAndSize(body, &data, &n) == 0) {
    out.ok = true;
    out.status = static_cast<int>(PyLong_AsLong(status));
    out.body.assign(data, static_cast<std::size_t>(n));
  } else {
    out.error = take_error();
  }
  Py_DECREF(res);
  return out;
}

}  // namespace mossdeck::custom
