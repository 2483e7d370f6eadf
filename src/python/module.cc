// Module entry: creates the module object and adds the classes in their fixed
// order. Nothing else happens at import: no registry, no NumPy, no threads.
#include "python/bind/errors.h"
#include "python/values.h"

namespace {

const char kModuleDoc[] =
    "Extension module entry point of velmor_kadit. It registers the native classes "
    "(gates, instructions, state vectors, circuits, evaluators, ECC collections, identity "
    "circuits and the identity prover) which the package module `python/velmor_kadit/__init__` "
    "re-exports and wraps.";

// The 0 is the per-module state size: what must persist lives in the globals below. With no slots,
// PyModule_Create builds the module in a single phase.
PyModuleDef g_moduledef = {
    PyModuleDef_HEAD_INIT, "velmor_kadit", kModuleDoc, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Owned reference, set only once an initialisation has fully succeeded and then kept.
PyObject* g_module = nullptr;
// Interpreter that g_module belongs to; read only when g_module is set.
std::int64_t g_interpreter = -1;

struct Entry {
  const char* name;
  PyTypeObject* (*type)();
};

// The class order is part of the module's interface.
const Entry kClasses[] = {
    {"Argument", &vk::py::argument_type},
    {"Instruction", &vk::py::instruction_type},
    {"Gate", &vk::py::gate_type},
    {"Instr", &vk::py::instr_type},
    {"StateVec", &vk::py::statevec_type},
    {"ECC", &vk::py::ecc_type},
    {"ECCs", &vk::py::eccs_type},
    {"RawECCs", &vk::py::raweccs_type},
    {"Evaluator", &vk::py::evaluator_type},
    {"Circ", &vk::py::circ_type},
    {"IdentityCirc", &vk::py::identitycirc_type},
    {"IdentityProver", &vk::py::identityprover_type},
    {"Proof", &vk::py::proof_type},
    {"Optimizer", &vk::py::optimizer_type},
    {"RemoteShard", &vk::py::remoteshard_type},
    {"SearchPlan", &vk::py::searchplan_type},
    {"ClassMerge", &vk::py::classmerge_type},
};

PyObject* init_module() {
  const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (g_module != nullptr) {
    if (id != g_interpreter) {
      PyErr_SetString(PyExc_ImportError, "velmor_kadit does not support sub-interpreters");
      return nullptr;
    }
    // A repeated init in the same interpreter gets the same module object, with a new reference
    // for the caller.
    return Py_NewRef(g_module);
  }
  bind::Ref module = bind::Ref::steal(PyModule_Create(&g_moduledef));
  if (!module) return nullptr;
  for (const Entry& e : kClasses) {
    // A getter may throw; translate turns that into a Python error and null. Returning early then
    // drops the partly filled module, and g_module stays null, so a later import starts afresh.
    PyTypeObject* type = bind::translate<PyTypeObject*>(nullptr, [&] { return e.type(); });
    if (type == nullptr) return nullptr;
    // PyModule_AddObjectRef takes its own reference, so the getter's pointer is not released here.
    if (PyModule_AddObjectRef(module.get(), e.name, reinterpret_cast<PyObject*>(type)) < 0) return nullptr;
  }
  // Comes after the loop so that a failed class registration leaves the core's hooks untouched.
  bind::install_core_hooks();
  g_interpreter = id;
  // The reference from PyModule_Create moves to g_module; the caller receives a second one.
  g_module = module.release();
  return Py_NewRef(g_module);
}

}  // namespace

PyMODINIT_FUNC PyInit_velmor_kadit(void) { return init_module(); }
