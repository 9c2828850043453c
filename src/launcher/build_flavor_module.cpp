/*
 * Gives the embedded runtime two built-in modules, one with the build's facts and two ways of
 * loading further modules, the other telling the launcher's path. Both work from one shared
 * string, which set_launcher_path must fill before Python code asks for it. The launcher registers
 * the two init functions before the runtime starts and calls install_build_flavor_finder after it;
 * importing the dotted module then runs module_exec, which readies the finder type and adds the
 * constants. Helpers hand objects on in a Ref, so an early return on failure drops what was built
 * so far and leaves the Python exception set for the caller.
 */
#define PY_SSIZE_T_CLEAN
#include "build_flavor_module.hpp"

#include <structmember.h>
#include <sys/stat.h>

#include <utility>

#ifndef ORVANE_VERSION
#error "ORVANE_VERSION must be defined by the build"
#endif

namespace orvane::launcher {

namespace {

// Owns one reference.
class Ref {
public:
    Ref() = default;
    // Takes over a new reference without adding one; a borrowed pointer needs Py_INCREF first.
    // Null is allowed, so a failed call can be wrapped directly and tested afterwards.
    explicit Ref(PyObject* p) : p_(p) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    // Swapping passes the old reference to the source, whose destructor drops it; assigning an
    // object to itself changes nothing.
    Ref& operator=(Ref&& o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }
    PyObject* get() const { return p_; }
    // Hands the reference to the caller and leaves null behind, so the destructor then has nothing
    // to drop.
    PyObject* release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

// A function-local static is built on first use, so no initialisation order between source files
// matters. It stays empty until set_launcher_path runs.
std::string& launcher_path() {
    static std::string path;
    return path;
}

constexpr bool PRODUCT = ORVANE_PRODUCT;
constexpr const char* CHANNEL = ORVANE_CHANNEL;
constexpr const char* VERSION = ORVANE_VERSION;
constexpr const char* RELEASE_DATE = "";

// This module is compiled into the launcher: every run of it is a compiled run.
constexpr bool IS_COMPILED = true;

// Returns a new reference, or an empty Ref with the import or attribute error still set, so
// callers just return null.
Ref attr_of_module(const char* module, const char* name) {
    Ref m(PyImport_ImportModule(module));
    if (!m) return Ref();
    return Ref(PyObject_GetAttrString(m.get(), name));
}

// The folder of the executable as the launcher resolved it, as text.
Ref launcher_folder() {
    const std::string& path = launcher_path();
    // For "/opt/app/run" the cut is 8 and the folder "/opt/app"; for "/run" the cut is 0 and the
    // folder "/".
    auto cut = path.rfind('/');
    // A launcher in the root folder: its folder is "/", not the empty (current) folder.
    std::string folder = cut == std::string::npos ? std::string() : cut == 0 ? std::string("/") : path.substr(0, cut);
    // Decoded with the file system encoding and its error handler, the counterpart of the encoding
    // done in is_regular_file.
    return Ref(PyUnicode_DecodeFSDefaultAndSize(folder.data(), static_cast<Py_ssize_t>(folder.size())));
}

// data_root(): "orvane_data" beside the compiled program file, found from the module's own (virtual)
// file orvane/_build_flavor in that folder with links resolved as far as they exist.
Ref compute_data_root() {
    // With the launcher at "/opt/app/run", the virtual file is "/opt/app/orvane/_build_flavor",
    // its parent "/opt/app/orvane", the next parent "/opt/app", and the result
    // "/opt/app/orvane_data". Nothing here checks that this folder exists.
    Ref folder = launcher_folder();
    if (!folder) return Ref();
    Ref path_type = attr_of_module("pathlib", "Path");
    if (!path_type) return Ref();
    Ref own_file(PyObject_CallFunction(path_type.get(), "Oss", folder.get(), "orvane", "_build_flavor"));
    if (!own_file) return Ref();
    // Path.resolve is not strict by default, so the virtual file need not exist for this to
    // succeed.
    Ref resolved(PyObject_CallMethod(own_file.get(), "resolve", nullptr));
    if (!resolved) return Ref();
    Ref package(PyObject_GetAttrString(resolved.get(), "parent"));
    if (!package) return Ref();
    if (!IS_COMPILED) return package;
    Ref parent(PyObject_GetAttrString(package.get(), "parent"));
    if (!parent) return Ref();
    Ref name(PyUnicode_FromString(DATA_DIR_NAME));
    if (!name) return Ref();
    // The "/" operator of pathlib paths, reached through the number protocol.
    return Ref(PyNumber_TrueDivide(parent.get(), name.get()));
}

// Answers false rather than raising: a path that cannot be encoded counts as absent, and its
// exception is cleared so that the caller's search goes on with no error pending. A link to a
// regular file counts, since stat follows links.
bool is_regular_file(PyObject* path_text) {
    Ref encoded(PyUnicode_EncodeFSDefault(path_text));
    if (!encoded) {
        PyErr_Clear();
        return false;
    }
    struct stat st {};
    return ::stat(PyBytes_AS_STRING(encoded.get()), &st) == 0 && S_ISREG(st.st_mode);
}

// --- ReplaceableFinder -------------------------------------------------------------------------------

struct FinderObject {
    // An owned reference, taken in finder_new and dropped in finder_dealloc; Python code can read
    // it but not assign it.
    PyObject_HEAD PyObject* path;  // text
};

PyObject* finder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"path", nullptr};
    PyObject* path = nullptr;
    // "U" accepts nothing but str and yields a borrowed reference, hence the Py_INCREF before it
    // is stored.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "U:ReplaceableFinder", const_cast<char**>(keywords), &path))
        return nullptr;
    // Allocated before the path's count is raised, so a failure here has nothing to undo.
    auto* self = reinterpret_cast<FinderObject*>(type->tp_alloc(type, 0));
    if (self == nullptr) return nullptr;
    Py_INCREF(path);
    self->path = path;
    return reinterpret_cast<PyObject*>(self);
}

void finder_dealloc(PyObject* obj) {
    auto* self = reinterpret_cast<FinderObject*>(obj);
    Py_CLEAR(self->path);
    Py_TYPE(obj)->tp_free(obj);
}

PyObject* finder_repr(PyObject* obj) {
    return PyUnicode_FromFormat("ReplaceableFinder(%R)", reinterpret_cast<FinderObject*>(obj)->path);
}

bool is_replaceable_name(PyObject* fullname) {
    for (const char* name : REPLACEABLE_MODULE_NAMES) {
        // This comparison returns 0 for equal text and raises no exception, so no error check is
        // needed.
        if (PyUnicode_CompareWithASCIIString(fullname, name) == 0) return true;
    }
    return false;
}

// lookup(fullname, path=None, target=None): only the listed top-level names, searched in the one folder.
PyObject* finder_lookup(PyObject* obj, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"fullname", "path", "target", nullptr};
    PyObject* fullname = nullptr;
    PyObject* search_locations = Py_None;
    PyObject* target = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "U|OO:lookup", const_cast<char**>(keywords), &fullname,
                                     &search_locations, &target))
        return nullptr;
    (void)search_locations;  // the folder is fixed at construction
    Ref dot(PyUnicode_FromString("."));
    if (!dot) return nullptr;
    // On a str this is a substring test that gives 1, 0 or -1 for an error. A name such as
    // "six.moves" is thus declined with None and left to the other finders.
    int dotted = PySequence_Contains(fullname, dot.get());
    if (dotted < 0) return nullptr;
    if (dotted == 1 || !is_replaceable_name(fullname)) Py_RETURN_NONE;
    Ref path_finder = attr_of_module("importlib.machinery", "PathFinder");
    if (!path_finder) return nullptr;
    auto* self = reinterpret_cast<FinderObject*>(obj);
    Ref folders(PyList_New(1));
    if (!folders) return nullptr;
    // PyList_SET_ITEM steals a reference; without this increment, destroying the list would take
    // away the one the finder itself holds.
    Py_INCREF(self->path);
    PyList_SET_ITEM(folders.get(), 0, self->path);
    // The runtime's path finder does the search, limited to this one folder; its load description
    // or None goes back to the caller unchanged.
    return PyObject_CallMethod(path_finder.get(), "find_spec", "OOO", fullname, folders.get(), target);
}

// Functions with keyword arguments take three parameters, unlike PyCFunction; the flags tell the
// runtime how to call them, and the step through void (*)() makes the cast explicit.
PyMethodDef finder_methods[] = {
    {"lookup", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&finder_lookup)),
     METH_VARARGS | METH_KEYWORDS,
     "lookup(fullname, path=None, target=None)\n--\n\n"
     "Load description of a replaceable library in this finder's folder, or None."},
    // The name under which the runtime's import system asks its finders.
    {"find_spec", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&finder_lookup)),
     METH_VARARGS | METH_KEYWORDS, "find_spec(fullname, path=None, target=None)\n--\n\nSame as lookup."},
    {nullptr, nullptr, 0, nullptr}};

PyMemberDef finder_members[] = {{const_cast<char*>("path"), T_OBJECT_EX, offsetof(FinderObject, path), READONLY,
                                 const_cast<char*>("The folder this finder searches.")},
                                {nullptr, 0, 0, 0, nullptr}};

// One static type for the whole process, with its count started at 1 by hand. It has no allocation
// or free functions until PyType_Ready inherits them, so module_exec must run before an instance
// is made.
PyTypeObject* finder_type() {
    static PyTypeObject type = [] {
        PyTypeObject t{};
        Py_SET_REFCNT(reinterpret_cast<PyObject*>(&t), 1);
        t.tp_name = "orvane._build_flavor.ReplaceableFinder";
        t.tp_basicsize = sizeof(FinderObject);
        t.tp_dealloc = &finder_dealloc;
        t.tp_repr = &finder_repr;
        t.tp_flags = Py_TPFLAGS_DEFAULT;
        t.tp_doc = "ReplaceableFinder(path)\n--\n\nModule finder for the replaceable libraries in one folder.";
        t.tp_methods = finder_methods;
        t.tp_members = finder_members;
        t.tp_new = &finder_new;
        return t;
    }();
    return &type;
}

// --- module functions --------------------------------------------------------------------------------

PyObject* fn_is_compiled(PyObject*, PyObject*) { return PyBool_FromLong(IS_COMPILED); }

PyObject* fn_is_product_build(PyObject*, PyObject*) { return PyBool_FromLong(PRODUCT && IS_COMPILED); }

PyObject* fn_cli_name(PyObject*, PyObject*) {
    if (PRODUCT && IS_COMPILED) return PyUnicode_FromString("orvane");
    return PyUnicode_FromString("python3 -m orvane");
}

// A failed lookup releases null with its exception set, which is just what the runtime expects of
// a failing function.
PyObject* fn_data_root(PyObject*, PyObject*) { return compute_data_root().release(); }

PyObject* fn_load_data_extension(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"fullname", "rel_stem", nullptr};
    PyObject* fullname = nullptr;
    PyObject* rel_stem = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "UU:load_data_extension", const_cast<char**>(keywords), &fullname,
                                     &rel_stem))
        return nullptr;
    Ref root = compute_data_root();
    if (!root) return nullptr;
    Ref base(PyNumber_TrueDivide(root.get(), rel_stem));
    if (!base) return nullptr;
    // Turned into text because a suffix must be glued to the file name, where joining paths would
    // insert a separator: stem "ext/fast" and suffix ".so" give "ext/fast.so" below the root.
    Ref base_text(PyObject_Str(base.get()));
    if (!base_text) return nullptr;

    Ref suffixes = attr_of_module("importlib.machinery", "EXTENSION_SUFFIXES");
    if (!suffixes) return nullptr;
    Ref iter(PyObject_GetIter(suffixes.get()));
    if (!iter) return nullptr;
    Ref candidate;
    // Suffixes are tried in the runtime's own order and the first regular file wins. PyIter_Next
    // returns null both at the end and on an error.
    while (Ref suffix{PyIter_Next(iter.get())}) {
        Ref path(PyUnicode_Concat(base_text.get(), suffix.get()));
        if (!path) return nullptr;
        if (is_regular_file(path.get())) {
            candidate = std::move(path);
            break;
        }
    }
    // Tells a failed iteration from an exhausted one; without it the error would be replaced by
    // the "no extension module" message below.
    if (PyErr_Occurred()) return nullptr;
    if (!candidate) {
        Ref message(PyUnicode_FromFormat("no extension module %U", base_text.get()));
        if (!message) return nullptr;
        // The full name is passed along so that the ImportError carries it in its name attribute.
        PyErr_SetImportError(message.get(), fullname, nullptr);
        return nullptr;
    }

    Ref loader_type = attr_of_module("importlib.machinery", "ExtensionFileLoader");
    if (!loader_type) return nullptr;
    Ref loader(PyObject_CallFunctionObjArgs(loader_type.get(), fullname, candidate.get(), nullptr));
    if (!loader) return nullptr;
    Ref util(PyImport_ImportModule("importlib.util"));
    if (!util) return nullptr;
    Ref spec_from_file = Ref(PyObject_GetAttrString(util.get(), "spec_from_file_location"));
    if (!spec_from_file) return nullptr;
    Ref spec_args(PyTuple_Pack(2, fullname, candidate.get()));
    Ref spec_kwargs(Py_BuildValue("{sO}", "loader", loader.get()));
    // Both Refs are checked together; if just one was built, its destructor still drops it.
    if (!spec_args || !spec_kwargs) return nullptr;
    Ref spec(PyObject_Call(spec_from_file.get(), spec_args.get(), spec_kwargs.get()));
    if (!spec) return nullptr;
    Ref module(PyObject_CallMethod(util.get(), "module_from_spec", "O", spec.get()));
    if (!module) return nullptr;

    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    // Registered before it is executed, so that an import of the same name made while the module
    // initialises finds this object instead of starting a second load.
    if (PyObject_SetItem(modules, fullname, module.get()) < 0) return nullptr;
    Ref done(PyObject_CallMethod(loader.get(), "exec_module", "O", module.get()));
    if (!done) {
        // Whatever went wrong (an interruption too), the half-made module must not stay importable.
        PyObject *type, *value, *traceback;
        // The original exception is set aside because the removal must not run with one pending,
        // and may raise its own, for instance when the entry is already gone. That second error is
        // dropped and the first one restored.
        PyErr_Fetch(&type, &value, &traceback);
        if (PyObject_DelItem(modules, fullname) < 0) PyErr_Clear();
        PyErr_Restore(type, value, traceback);
        return nullptr;
    }
    return module.release();
}

// The running executable's path as the launcher resolved it: the runtime's own answer can be moved by
// variables it reads despite isolation.
Ref executable_path() {
    const std::string& path = launcher_path();
    return Ref(PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
}

// Can be called repeatedly: a missing folder is no error, and a finder already present for the
// same folder ends the call without adding another.
PyObject* fn_add_replaceable_path(PyObject*, PyObject*) {
    if (!IS_COMPILED) Py_RETURN_NONE;
    Ref os_path(PyImport_ImportModule("os.path"));
    if (!os_path) return nullptr;
    Ref exe = executable_path();
    if (!exe) return nullptr;
    Ref exe_folder(PyObject_CallMethod(os_path.get(), "dirname", "O", exe.get()));
    if (!exe_folder) return nullptr;
    Ref absolute(PyObject_CallMethod(os_path.get(), "abspath", "O", exe_folder.get()));
    if (!absolute) return nullptr;
    Ref folder(PyObject_CallMethod(os_path.get(), "join", "Os", absolute.get(), "replaceable"));
    if (!folder) return nullptr;
    Ref is_dir(PyObject_CallMethod(os_path.get(), "isdir", "O", folder.get()));
    if (!is_dir) return nullptr;
    // PyObject_IsTrue gives -1 on an error, so that case must be separated from plain true and
    // false.
    int present = PyObject_IsTrue(is_dir.get());
    if (present < 0) return nullptr;
    if (present == 0) Py_RETURN_NONE;

    PyObject* meta_path = PySys_GetObject("meta_path");  // borrowed
    if (meta_path == nullptr || !PyList_Check(meta_path)) {
        // PySys_GetObject sets no exception when the entry is missing, so one has to be set here
        // before returning null.
        PyErr_SetString(PyExc_RuntimeError, "sys.meta_path is not a list");
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(meta_path); ++i) {
        PyObject* item = PyList_GET_ITEM(meta_path, i);
        // The list holds finders of other kinds; the cast to FinderObject below is valid only
        // after this check.
        if (!PyObject_TypeCheck(item, finder_type())) continue;
        int same = PyObject_RichCompareBool(reinterpret_cast<FinderObject*>(item)->path, folder.get(), Py_EQ);
        if (same < 0) return nullptr;
        if (same == 1) Py_RETURN_NONE;
    }
    Ref finder(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(finder_type()), folder.get(), nullptr));
    if (!finder) return nullptr;
    // Appended at the end, so finders earlier in the list are asked first and a library they find
    // takes precedence over the copy in this folder. The list takes its own reference.
    if (PyList_Append(meta_path, finder.get()) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef module_methods[] = {
    {"is_compiled", &fn_is_compiled, METH_NOARGS, "is_compiled()\n--\n\nTrue in a compiled run."},
    {"is_product_build", &fn_is_product_build, METH_NOARGS,
     "is_product_build()\n--\n\nTrue only in a compiled run of a product build."},
    {"cli_name", &fn_cli_name, METH_NOARGS, "cli_name()\n--\n\nThe command name users invoke."},
    {"data_root", &fn_data_root, METH_NOARGS, "data_root()\n--\n\nAbsolute path of the program's data root."},
    {"load_data_extension", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fn_load_data_extension)),
     METH_VARARGS | METH_KEYWORDS,
     "load_data_extension(fullname, rel_stem)\n--\n\n"
     "Load the extension module at rel_stem below the data root and register it as fullname."},
    {"add_replaceable_path", &fn_add_replaceable_path, METH_NOARGS,
     "add_replaceable_path()\n--\n\n"
     "Let the folder \"replaceable\" beside the executable serve the replaceable libraries."},
    {nullptr, nullptr, 0, nullptr}};

int module_exec(PyObject* module) {
    if (PyType_Ready(finder_type()) < 0) return -1;
    // PyModule_AddObject takes over the reference on success alone. The count is raised beforehand
    // and has to be lowered again by hand on failure.
    Py_INCREF(finder_type());
    if (PyModule_AddObject(module, "ReplaceableFinder", reinterpret_cast<PyObject*>(finder_type())) < 0) {
        Py_DECREF(finder_type());
        return -1;
    }
    Ref names(PyTuple_New(std::size(REPLACEABLE_MODULE_NAMES)));
    if (!names) return -1;
    Py_ssize_t i = 0;
    for (const char* name : REPLACEABLE_MODULE_NAMES) {
        PyObject* text = PyUnicode_FromString(name);
        // Returning with the tuple half filled is fine: its empty slots are null and are skipped
        // when it is destroyed.
        if (text == nullptr) return -1;
        PyTuple_SET_ITEM(names.get(), i++, text);
    }
    if (PyModule_AddObject(module, "REPLACEABLE_MODULES", names.get()) < 0) return -1;
    // The module owns the tuple now; giving it up any earlier would leak it when the call above
    // fails.
    names.release();
    PyObject* product = PRODUCT ? Py_True : Py_False;
    Py_INCREF(product);
    if (PyModule_AddObject(module, "PRODUCT", product) < 0) {
        Py_DECREF(product);
        return -1;
    }
    if (PyModule_AddStringConstant(module, "CHANNEL", CHANNEL) < 0) return -1;
    if (PyModule_AddStringConstant(module, "VERSION", VERSION) < 0) return -1;
    if (PyModule_AddStringConstant(module, "RELEASE_DATE", RELEASE_DATE) < 0) return -1;
    if (PyModule_AddStringConstant(module, "DATA_DIR_NAME", DATA_DIR_NAME) < 0) return -1;
    return 0;
}

// The init function returns just the definition; the import system creates the module and then
// runs this slot, where -1 with an exception set makes the import fail.
PyModuleDef_Slot module_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(&module_exec)}, {0, nullptr}};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    BUILD_FLAVOR_MODULE,
    "Build flavour of the core launcher, data-folder extension modules and replaceable libraries.",
    0,
    module_methods,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

// --- finder for the built-in module itself -----------------------------------------------------------

PyObject* builtin_find_spec(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"fullname", "path", "target", nullptr};
    PyObject* fullname = nullptr;
    PyObject* path = Py_None;
    PyObject* target = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "U|OO:find_spec", const_cast<char**>(keywords), &fullname, &path,
                                     &target))
        return nullptr;
    // Any other name gets None, which sends the import system on to the next finder.
    if (PyUnicode_CompareWithASCIIString(fullname, BUILD_FLAVOR_MODULE) != 0) Py_RETURN_NONE;
    Ref builtin = attr_of_module("importlib.machinery", "BuiltinImporter");
    if (!builtin) return nullptr;
    // The path argument is deliberately not passed on: with it, the built-in importer could
    // decline the dotted name.
    return PyObject_CallMethod(builtin.get(), "find_spec", "O", fullname);
}

PyMethodDef builtin_finder_methods[] = {
    {"find_spec", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&builtin_find_spec)),
     METH_VARARGS | METH_KEYWORDS, "Load description of the launcher's built-in module."},
    {nullptr, nullptr, 0, nullptr}};

// Instances carry no fields of their own, so the bare object size and the inherited deallocation
// are enough. PyType_Ready must run before the type is called.
PyTypeObject* builtin_finder_type() {
    static PyTypeObject type = [] {
        PyTypeObject t{};
        Py_SET_REFCNT(reinterpret_cast<PyObject*>(&t), 1);
        t.tp_name = "orvane_core.BuiltinModuleFinder";
        t.tp_basicsize = sizeof(PyObject);
        t.tp_flags = Py_TPFLAGS_DEFAULT;
        t.tp_doc = "Finds the launcher's built-in module below any parent package.";
        t.tp_methods = builtin_finder_methods;
        t.tp_new = PyType_GenericNew;
        return t;
    }();
    return &type;
}

// --- the launcher's own module -----------------------------------------------------------------------

PyObject* fn_launcher_path(PyObject*, PyObject*) { return executable_path().release(); }

PyMethodDef launcher_methods[] = {
    {"path", &fn_launcher_path, METH_NOARGS, "path()\n--\n\nThe launcher's own path, links resolved."},
    {nullptr, nullptr, 0, nullptr}};

// No execution step is needed, as the method table is all this module offers.
PyModuleDef_Slot launcher_slots[] = {{0, nullptr}};

PyModuleDef launcher_def = {
    PyModuleDef_HEAD_INIT,
    LAUNCHER_MODULE,
    "The core launcher's own facts.",
    0,
    launcher_methods,
    launcher_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// Keeps a copy, so the caller's string may go away afterwards.
void set_launcher_path(const std::string& resolved) { launcher_path() = resolved; }

extern "C" PyObject* init_launcher_module() { return PyModuleDef_Init(&launcher_def); }

extern "C" PyObject* init_build_flavor_module() { return PyModuleDef_Init(&module_def); }

// Belongs between the runtime's initialisation, which creates sys.meta_path, and the start
// command, whose imports may need the finder.
void install_build_flavor_finder() {
    if (PyType_Ready(builtin_finder_type()) < 0) {
        PyErr_Clear();
        return;
    }
    Ref finder(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(builtin_finder_type())));
    PyObject* meta_path = PySys_GetObject("meta_path");  // borrowed
    // Inserted at the front, ahead of the runtime's own finders. Errors are cleared because an
    // exception left pending would disturb the Python code that runs next.
    if (!finder || meta_path == nullptr || !PyList_Check(meta_path) || PyList_Insert(meta_path, 0, finder.get()) < 0)
        PyErr_Clear();
}

}  // namespace orvane::launcher
